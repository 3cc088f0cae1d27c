#include "app/WindowLanguage.h"

#include "registers/DeviceFile.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>

#include <array>
#include <utility>

namespace {

// The window's group captions up to their function codes, in the tables' order.
const char* const ListNames[] = {"线圈状态寄存器", "开关状态寄存器", "保持寄存器", "输入寄存器"};

// The core's words and the window's, tried in this order on each stretch of
// text outside quotes and brackets ("devices item" before "item").
const std::array<std::pair<QRegularExpression, QString>, 9>& Words()
{
    static const std::array<std::pair<QRegularExpression, QString>, 9> words = {{
        {QRegularExpression(QStringLiteral("\\bdevices item (\\d+)\\b")), QStringLiteral("第 \\1 个设备")},
        {QRegularExpression(QStringLiteral("\\bdevices\\[(\\d+)\\]")), QStringLiteral("第 \\1 个设备")},
        {QRegularExpression(QStringLiteral("\\bdevice (\\d+)\\b")), QStringLiteral("设备 \\1")},
        // A device whose address is no number: "device 'abc'", the quote after this stretch.
        {QRegularExpression(QStringLiteral("\\bdevice $")), QStringLiteral("设备 ")},
        {QRegularExpression(QStringLiteral("\\brow (\\d+)\\b")), QStringLiteral("第 \\1 行")},
        {QRegularExpression(QStringLiteral("\\bitem (\\d+)\\b")), QStringLiteral("第 \\1 项")},
        {QRegularExpression(QStringLiteral("\\bcoils\\b")), QString::fromUtf8(ListNames[0])},
        {QRegularExpression(QStringLiteral("\\bdiscreteInputs\\b")), QString::fromUtf8(ListNames[1])},
        {QRegularExpression(QStringLiteral("\\b(holdingRegisters|inputRegisters)\\b")), QString()},
    }};
    return words;
}

QString Translated(QString text)
{
    for (const auto& [pattern, words] : Words()) {
        if (!words.isEmpty()) {
            text.replace(pattern, words);
            continue;
        }
        // The two register lists in one pattern: each by its own caption.
        QString out;
        qsizetype from = 0;
        for (auto match = pattern.globalMatch(text); match.hasNext();) {
            const QRegularExpressionMatch found = match.next();
            out += text.mid(from, found.capturedStart() - from);
            out += QString::fromUtf8(ListNames[found.captured(1) == QLatin1String("holdingRegisters") ? 2 : 3]);
            from = found.capturedEnd();
        }
        text = out + text.mid(from);
    }
    return text;
}

}  // namespace

QTranslator* InstallQtChinese(QCoreApplication& app)
{
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    return translator;
}

QString WindowListName(int table)
{
    return table >= 0 && table < 4 ? QString::fromUtf8(ListNames[table]) : QString();
}

QString WindowPlace(const QString& place)
{
    // Stretches in quotes or brackets are copied as they are; a bracket
    // holds until its partner, a quote until the next such quote.
    QString out;
    QString words;
    QChar closing;
    int depth = 0;
    for (const QChar c : place) {
        if (depth > 0) {
            out += c;
            if (c == closing && --depth == 0)
                closing = QChar();
            else if (c == u'(' && closing == u')')
                ++depth;
            continue;
        }
        if (c == u'"' || c == u'\'' || c == u'(' || c == u'[') {
            // "devices[2]" is the core's word for a device, not a quote.
            if (c == u'[' && words.endsWith(QLatin1String("devices"))) {
                words += c;
                continue;
            }
            out += Translated(words);
            words.clear();
            out += c;
            closing = c == u'(' ? QChar(u')') : c == u'[' ? QChar(u']') : c;
            depth = 1;
            continue;
        }
        words += c;
    }
    return out + Translated(words);
}

QString WindowMessage(const EDeviceFile& refused)
{
    // The message ends "<place>: <reason>" when it names a place; anything
    // else is shown as the core words it.
    const QString tail = refused.Place + QStringLiteral(": ") + refused.Reason;
    if (refused.Place.isEmpty() || !refused.Message.endsWith(tail))
        return refused.Message;
    return refused.Message.left(refused.Message.size() - tail.size()) + WindowPlace(refused.Place) +
           QStringLiteral(": ") + refused.Reason;
}
