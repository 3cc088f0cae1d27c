#include "modbus/FaultInjection.h"

#include "modbus/FrameCodec.h"
#include "modbus/MbapFrame.h"

#include <QStringList>

#include <algorithm>
#include <iterator>

namespace {
enum RuleIndex { NoReplyRule, DelayRule, ExceptionRule, CorruptRule, SplitRule, CloseRule };

}  // namespace

bool FaultRule::Covers(uint8_t function) const
{
    return Functions.empty() || std::find(Functions.begin(), Functions.end(), function) != Functions.end();
}

bool FaultSettings::AnyOn() const
{
    return NoReply.On || Delay.On || Exception.On || Corrupt.On || Split.On || Close.On;
}

bool FaultSettings::DrawsAtRandom() const
{
    const FaultRule* rules[] = {&NoReply, &Delay, &Exception, &Corrupt, &Split, &Close};
    return std::any_of(std::begin(rules), std::end(rules),
                       [](const FaultRule* rule) { return rule->On && rule->How == FaultRule::Rate::Percent; }) ||
           (Delay.On && DelayRandom);
}

QString InjectedText(const InjectedFaults& injected)
{
    QStringList parts;
    if (injected.NoReply)
        parts << QStringLiteral("no reply");
    if (injected.Exception)
        parts << QStringLiteral("exception %1")
                     .arg(QString::number(injected.ExceptionCode, 16).toUpper(), 2, QLatin1Char('0'));
    if (injected.Corrupt) {
        switch (injected.CorruptHow) {
        case Corruption::BadCrc: parts << QStringLiteral("bad CRC"); break;
        case Corruption::OtherDevice: parts << QStringLiteral("other device address"); break;
        case Corruption::CutShort: parts << QStringLiteral("cut short"); break;
        case Corruption::ChangedByte: parts << QStringLiteral("byte changed"); break;
        }
    }
    if (injected.Split)
        parts << QStringLiteral("split");
    if (injected.DelayMs > 0)
        parts << QStringLiteral("delayed %1 ms").arg(injected.DelayMs);
    if (injected.Close)
        parts << (injected.CloseAt == CloseWhen::BeforeReply ? QStringLiteral("connection closed before the reply")
                                                             : QStringLiteral("connection closed after the reply"));
    for (QString& part : parts)
        part += QStringLiteral(" (injected)");
    return parts.join(QStringLiteral(", "));
}

void FaultInjector::SetSettings(const FaultSettings& settings)
{
    Current = settings;
    On = settings.AnyOn();
    std::fill(std::begin(Counts), std::end(Counts), 0);
    // Must follow the assignment to Current, because SeedInUse looks there first.
    Random.seed(SeedInUse());
}

void FaultInjector::Seed(uint32_t seed)
{
    Drawn = seed;
    Random.seed(SeedInUse());
}

bool FaultInjector::Strikes(const FaultRule& rule, uint8_t function, int& count)
{
    if (!rule.On || !rule.Covers(function))
        return false;
    switch (rule.How) {
    case FaultRule::Rate::Every: return true;
    case FaultRule::Rate::EveryNth:
        ++count;
        if (count < std::max(rule.Nth, 1))
            return false;
        count = 0;
        return true;
    case FaultRule::Rate::Percent:
        return std::uniform_int_distribution<int>(0, 99)(Random) < std::clamp(rule.Percent, 0, 100);
    }
    return false;
}

InjectedFaults FaultInjector::Decide(uint8_t function, bool onConnection)
{
    InjectedFaults faults;
    if (!On)
        return faults;
    // Every rule counts its own requests, whether an earlier fault wins or not.
    const bool noReply = Strikes(Current.NoReply, function, Counts[NoReplyRule]);
    const bool delay = Strikes(Current.Delay, function, Counts[DelayRule]);
    const bool exception = Strikes(Current.Exception, function, Counts[ExceptionRule]);
    const bool corrupt = Strikes(Current.Corrupt, function, Counts[CorruptRule]);
    const bool split = Strikes(Current.Split, function, Counts[SplitRule]);
    // Last, so that the draws of the others stay as they are without it.
    const bool close = onConnection && Strikes(Current.Close, function, Counts[CloseRule]);
    if (close) {
        faults.Close = true;
        faults.CloseAt = Current.CloseAt;
    }
    if (noReply) {
        faults.NoReply = true;
        return faults;
    }
    if (exception) {
        faults.Exception = true;
        faults.ExceptionCode = Current.ExceptionCode;
    }
    if (corrupt) {
        faults.Corrupt = true;
        faults.CorruptHow = Current.CorruptHow;
    }
    faults.Split = split;
    if (delay) {
        if (Current.DelayRandom) {
            const int low = std::max(0, std::min(Current.DelayMinMs, Current.DelayMaxMs));
            const int high = std::max(low, std::max(Current.DelayMinMs, Current.DelayMaxMs));
            faults.DelayMs = uint32_t(std::uniform_int_distribution<int>(low, high)(Random));
        } else {
            faults.DelayMs = uint32_t(std::max(Current.DelayMs, 0));
        }
    }
    return faults;
}

uint32_t FaultInjector::Corrupt(uint8_t* reply, uint32_t length) const
{
    if (length < 4)
        return length;
    switch (Current.CorruptHow) {
    case Corruption::BadCrc:
        reply[length - 2] ^= 0xFF;
        reply[length - 1] ^= 0x5A;
        return length;
    case Corruption::OtherDevice:
        reply[0] = uint8_t(reply[0] == 247 ? 1 : reply[0] + 1);
        PutCrc(reply, length - 2);
        return length;
    case Corruption::CutShort: return length - std::min(uint32_t(std::max(Current.CutBytes, 0)), length - 1);
    case Corruption::ChangedByte: {
        const uint32_t at = std::min(uint32_t(std::max(Current.ChangedByteAt, 0)), length - 3);
        reply[at] ^= 0xFF;
        PutCrc(reply, length - 2);
        return length;
    }
    }
    return length;
}

uint32_t FaultInjector::CorruptMbap(uint8_t* reply, uint32_t length) const
{
    if (length < uint32_t(MbapHeaderLength))
        return length;
    const auto add = [reply](int at) {
        const uint16_t field = uint16_t(((reply[at] << 8) | reply[at + 1]) + 1);
        reply[at] = uint8_t(field >> 8);
        reply[at + 1] = uint8_t(field);
    };
    switch (Current.CorruptHow) {
    case Corruption::BadCrc: add(4); return length;
    case Corruption::ChangedByte: add(0); return length;
    case Corruption::OtherDevice: reply[6] = uint8_t(reply[6] == 247 ? 1 : reply[6] + 1); return length;
    case Corruption::CutShort: return length - std::min(uint32_t(std::max(Current.CutBytes, 0)), length - 1);
    }
    return length;
}

uint32_t FaultInjector::FirstPart(uint32_t length) const
{
    if (length < 2)
        return length;
    const uint32_t first = Current.SplitAt > 0 ? uint32_t(Current.SplitAt) : length / 2;
    // Neither part is empty: for 8 bytes, a SplitAt of 300 gives 7 and then 1. The length check
    // above keeps the upper bound at 1 or more.
    return std::clamp(first, 1u, length - 1);
}
