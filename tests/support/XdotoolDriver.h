#pragma once
// Driving the built program's windows on the X server as an operator does,
// through xdotool (the pointer and the keys go through the window manager).
// Every call is bounded: xdotool's --sync waits on the window manager, and a
// search is given up after its time.
#include "support/WaitUntil.h"

#include <QPoint>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

// xdotool's output, or nothing when it failed or did not finish in 10 s.
inline std::optional<QString> Xdotool(const QStringList& arguments)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), arguments);
    if (!xdotool.waitForFinished(10000)) {
        xdotool.kill();
        xdotool.waitForFinished();
        return std::nullopt;
    }
    if (xdotool.exitStatus() != QProcess::NormalExit || xdotool.exitCode() != 0)
        return std::nullopt;
    return QString::fromLocal8Bit(xdotool.readAllStandardOutput()).trimmed();
}

// The visible top-level window of the process with exactly this title, once
// it is there (15 s at most); empty when it does not come.
inline QString WindowOf(qint64 pid, const QString& title)
{
    QString id;
    WaitUntil(
        [&] {
            const std::optional<QString> found =
                Xdotool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                         QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
                         QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')});
            if (found && !found->isEmpty())
                id = found->section(QLatin1Char('\n'), 0, 0);
            return !id.isEmpty();
        },
        15000);
    return id;
}

inline bool Activate(const QString& window)
{
    return Xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window}).has_value();
}

// A left click at a point of the window's client area.
inline bool ClickAt(const QString& window, QPoint point)
{
    return Xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("--sync"),
                    QString::number(point.x()), QString::number(point.y()), QStringLiteral("click"), QStringLiteral("1")})
        .has_value();
}

inline bool Keys(const QString& keys)
{
    return Xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), keys}).has_value();
}
