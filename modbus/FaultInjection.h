#pragma once
// Faults the slave commits on purpose, so that a master's error handling can
// be tried: no reply, a late reply, an exception instead of the answer, a
// corrupt reply, a reply split in two, and on a TCP connection the
// connection closed after the request. Each fault has its own rule: whether
// it is on, how often it strikes (every request, every Nth, or a percentage
// at random) and for which function codes. All are off at start.
//
// When several strike one request: no reply first (the request is carried
// out, nothing is sent), then the exception (the request is not carried out,
// the exception is the reply), then the corruption or the split of whatever
// reply is left; the delay holds whatever is sent. The connection closed
// goes last: before the reply, the request is carried out and the
// connection ends in the reply's place (when it would have gone, after any
// delay); after it, the reply goes out with its faults and the connection
// ends behind its last byte. Only a transport of connections decides it: on
// a serial line the rule neither strikes nor counts nor draws.

#include <QString>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

struct FaultRule {
    enum class Rate { Every, EveryNth, Percent };

    bool On = false;
    Rate How = Rate::Every;
    int Nth = 2;                     // with EveryNth: the Nth, 2Nth ... request that the rule covers
    int Percent = 50;                // with Percent: the chance of each request, 0 to 100
    std::vector<uint8_t> Functions;  // the function codes it covers; empty: all

    bool Covers(uint8_t function) const;
};

enum class Corruption {
    BadCrc,       // the CRC's bytes are wrong
    OtherDevice,  // the reply carries another device address (with a good CRC)
    CutShort,     // the last CutBytes bytes are not sent
    ChangedByte,  // the byte at ChangedByteAt is changed (with a good CRC)
};

// When the connection-closed fault ends the connection.
enum class CloseWhen {
    BeforeReply,  // in the reply's place: the request carried out, nothing sent
    AfterReply,   // behind the reply's last byte
};

struct FaultSettings {
    FaultRule NoReply;

    FaultRule Delay;
    int DelayMs = 500;
    bool DelayRandom = false;  // a delay from DelayMinMs to DelayMaxMs instead
    int DelayMinMs = 100;
    int DelayMaxMs = 1000;

    FaultRule Exception;
    uint8_t ExceptionCode = 0x04;

    FaultRule Corrupt;
    Corruption CorruptHow = Corruption::BadCrc;
    int CutBytes = 1;
    int ChangedByteAt = 2;  // offset in the reply; past its end, the last byte before the CRC

    FaultRule Split;
    int SplitGapMs = 50;
    int SplitAt = 0;  // bytes in the first part; 0: half the reply

    FaultRule Close;  // a TCP connection closed by the slave
    CloseWhen CloseAt = CloseWhen::AfterReply;

    // The percentages and the random delay draw from a generator that starts
    // from this seed whenever settings are set, so that a seeded rule strikes
    // the same requests on every run. None: the injector's own seed, drawn at
    // random once (FaultInjector::SeedInUse).
    std::optional<uint32_t> Seed;

    bool AnyOn() const;
    // Whether a rule that is on draws from the generator: a percentage rate,
    // or the random delay.
    bool DrawsAtRandom() const;
};

// The ranges the fault window offers for the parameters (and a device file
// may hold): times up to a minute, far past any master's timeout; byte counts
// and offsets within the longest RTU frame; every Nth up to 10000.
constexpr int FaultMaxMs = 60000;
constexpr int FaultMaxFrameBytes = 256;
constexpr int FaultMaxNth = 10000;

// The exception codes the fault window offers.
constexpr uint8_t InjectableExceptionCodes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x0A, 0x0B};

// What was done to one request.
struct InjectedFaults {
    bool NoReply = false;
    bool Exception = false;
    uint8_t ExceptionCode = 0;
    bool Corrupt = false;
    Corruption CorruptHow = Corruption::BadCrc;
    bool Split = false;
    uint32_t DelayMs = 0;
    bool Close = false;  // the connection closed, at CloseAt
    CloseWhen CloseAt = CloseWhen::AfterReply;

    bool Any() const { return NoReply || Exception || Corrupt || Split || DelayMs > 0 || Close; }
};

// "no reply (injected)", "exception 04 (injected)", "bad CRC (injected)",
// "split (injected)", "delayed 250 ms (injected)", "connection closed
// after the reply (injected)", joined by ", "; empty when
// nothing was injected.
QString InjectedText(const InjectedFaults& injected);

// Decides, request by request, which faults strike. Every rule counts the
// requests it covers for its every-Nth rate; the percentages draw from one
// generator, started from the settings' seed or, without one, from the seed
// the injector drew when it was made.
class FaultInjector {
public:
    // New settings start every count from 0 and the generator from the seed
    // in use.
    void SetSettings(const FaultSettings& settings);
    const FaultSettings& Settings() const { return Current; }
    bool Active() const { return On; }
    // The settings' seed, or the injector's own.
    uint32_t SeedInUse() const { return Current.Seed.value_or(Drawn); }
    // The injector's own seed, whatever the settings name.
    uint32_t OwnSeed() const { return Drawn; }
    // Replaces the injector's own seed (the one used while the settings name
    // none) and starts the generator again from the seed in use.
    void Seed(uint32_t seed);

    // The faults for a request of this function (to this device); the
    // connection-closed rule only for a request that came on a connection.
    InjectedFaults Decide(uint8_t function, bool onConnection = false);

    // Applies the corruption to a reply frame in place; returns its new length.
    uint32_t Corrupt(uint8_t* reply, uint32_t length) const;
    // The same to a Modbus TCP reply, which has no CRC: its header is what
    // is damaged. A bad CRC becomes a length field one more than the bytes
    // that follow it, a changed byte a transaction id one more than the
    // request's, another device address another unit id; a reply cut short
    // loses its last bytes.
    uint32_t CorruptMbap(uint8_t* reply, uint32_t length) const;
    // Bytes of the reply's first part when it is split.
    uint32_t FirstPart(uint32_t length) const;

private:
    bool Strikes(const FaultRule& rule, uint8_t function, int& count);

    FaultSettings Current;
    bool On = false;
    int Counts[6] = {};
    uint32_t Drawn = std::random_device{}();
    std::mt19937 Random{Drawn};
};
