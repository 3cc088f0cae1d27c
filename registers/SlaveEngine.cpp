/*
 * Receives Modbus requests over a SlaveLink and sends the replies, on time or with injected
 * faults. In polled mode ReceiveFrames pulls bytes through the port methods; in bus mode
 * ReceiveArrived pushes stamped chunks into BusFrames and arms BusDeadline for the frame under
 * way. Cut frames come back through Dispatch or FrameDropped. ProcessRequest lets the fault plan
 * decide first, fills a result from the register tables, and hands it to Reply, which sends at
 * once or queues in Outbox for SendDue. A change of link or mode goes through ResetReception, so
 * no half frame or waiting reply crosses it.
 */
#include "registers/SlaveEngine.h"

#include "registers/NumericText.h"
#include "serial/TSeryCommDevice.h"

#include <QtGlobal>

#include <algorithm>

TSlaveEngine::TSlaveEngine(QObject* parent) : QObject(parent), Cells(std::make_unique<RegisterBank>())
{
    // The order must follow enum Table: one number picks the cells, the row list, the import count
    // and the hex flag, so a swap here would join one table's rows to another's cells.
    uint16_t* cells[4] = {Cells->Coils, Cells->DiscreteInputs, Cells->HoldingRegs, Cells->InputRegs};
    for (int table = 0; table < 4; ++table) {
        List& list = Lists[table];
        list.Rows = std::make_unique<TKeyValueRows>();
        const bool bits = table == Coils || table == DiscreteInputs;
        // Stays empty for the two bit tables. For registers the callback reads the flag when it is
        // called, so SetValuesInHex needs no rebuilt table.
        std::function<bool()> valuesInHex;
        if (!bits)
            valuesInHex = [this, table] { return ValuesHex[table]; };
        list.Operations = std::make_unique<RegisterRowTable>(cells[table], *list.Rows, ImportedRows[table], bits,
                                                             std::move(valuesInHex));
    }
    OutboxTimer.setSingleShot(true);
    OutboxTimer.setTimerType(Qt::PreciseTimer);
    connect(&OutboxTimer, &QTimer::timeout, this, [this] { SendDue(); });
    BusDeadline.setSingleShot(true);
    BusDeadline.setTimerType(Qt::PreciseTimer);
    connect(&BusDeadline, &QTimer::timeout, this, [this] {
        // Qt calls in here: what the dispatch raises stops at this frame.
        try {
            ReceiveArrived();
        } catch (...) {
            if (OnError)
                OnError(std::current_exception());
            else
                qWarning("An exception left the bus reception's timer");
        }
    });
}

TSlaveEngine::~TSlaveEngine() = default;

void TSlaveEngine::SetProtocolOptions(const ProtocolOptions& options)
{
    Options = options;
    // The dispatcher gets Options by pointer with each request, but the bus reception is told
    // through its own setter, so both are updated here together.
    BusFrames.SetMoreFunctions(options.MoreFunctions);
}

void TSlaveEngine::SetFaults(const FaultSettings& settings)
{
    // Read before the settings change, so the signal goes out only when faults as a whole turn on
    // or off, not when one active fault replaces another.
    const bool wasOn = FaultPlan.Active();
    FaultPlan.SetSettings(settings);
    if (FaultPlan.Active() != wasOn)
        emit FaultsChanged(FaultPlan.Active());
}

void TSlaveEngine::SetLink(SlaveLink* link)
{
    // The link is not owned: the caller keeps it alive until another link or nullptr is set.
    Link = link;
    ResetReception();
}

DataTables TSlaveEngine::Tables()
{
    return TablesOf(*Cells);
}

void TSlaveEngine::SetBusMode(bool on)
{
    Bus = on;
    ResetReception();
    if (Bus)
        ReceiveArrived();  // what came before the switch
}

void TSlaveEngine::SetLineTiming(int bitsPerSecond, double bitsPerCharacter)
{
    // The leading colons are needed, as the member BusSilenceUs hides the free function of that
    // name.
    BusFrames.SetSilenceUs(::BusSilenceUs(bitsPerSecond, bitsPerCharacter));
    BusFrames.SetCharacterUs(CharacterUs(bitsPerSecond, bitsPerCharacter));
}

void TSlaveEngine::SetToleratedGapMs(uint32_t ms)
{
    // Capped before the multiplication: 60000 ms gives 60,000,000 us, which fits 32 bits, while
    // 5,000,000 ms would wrap.
    BusFrames.SetToleratedGapUs(std::min(ms, 60000u) * 1000);
}

void TSlaveEngine::ResetReception()
{
    BusFrames.Reset();
    BusDeadline.stop();
    Outbox.clear();  // nothing from before an open goes out after it
    OutboxTimer.stop();
}

void TSlaveEngine::ReceivePolled()
{
    if (!Bus)
        ReceiveFrames(*this);
}

void TSlaveEngine::ReceiveArrived()
{
    if (!Bus)
        return;
    if (Link) {
        uint8_t chunk[512];
        uint64_t stampUs = 0;
        // Every waiting chunk goes in with its own arrival stamp before Poll looks at the clock;
        // otherwise bytes still unread could pass for silence.
        while (const int count = Link->ReadChunk(chunk, int(sizeof chunk), stampUs))
            BusFrames.Arrived(chunk, size_t(count), stampUs);
    }
    const uint64_t nowUs = Link ? Link->NowUs() : 0;
    BusFrames.Poll(nowUs);
    if (const std::optional<uint64_t> deadline = BusFrames.Deadline()) {
        // Whole milliseconds, rounded up: the frame is ended at the first
        // look after its silence.
        const uint64_t waitUs = *deadline > nowUs ? *deadline - nowUs : 0;
        // A wait of 1750 us gives 2 ms and 2000 us stays 2 ms; a deadline already passed gives 0,
        // which fires on the next pass of the event loop.
        BusDeadline.start(int((waitUs + 999) / 1000));
    } else {
        BusDeadline.stop();
    }
}

void TSlaveEngine::ProcessRequest(const uint8_t* frame, uint32_t length)
{
    SlaveContext slave{Tables(), *this, ReplyData, &Options};
    DispatchResult result;
    InjectedFaults injected;
    // Faults strike only requests this device would answer.
    if (FaultPlan.Active() && length >= MinDispatchedFrame && WhoAnswers(*this, &Options, frame[0]) != Addressee::Nobody)
        injected = FaultPlan.Decide(frame[1]);
    // An injected exception replaces the dispatch, so a write in the request changes no register.
    // The outcome and code are set by hand for FrameHandled.
    if (injected.Exception) {
        result.Outcome = FrameOutcome::Exception;
        result.ExceptionCode = injected.ExceptionCode;
        SendExceptionReply(result, frame[0], frame[1], injected.ExceptionCode);
    } else {
        ::ProcessRequest(slave, frame, length, result);
    }
    Reply(frame, length, result, injected);
}

void TSlaveEngine::Reply(const uint8_t* frame, uint32_t length, const DispatchResult& result,
                         const InjectedFaults& injected)
{
    const bool sends = result.ReplyLength > 0 && !injected.NoReply;
    // Straight out, as fast as before faults existed, unless something is
    // done to this reply or an earlier one still waits.
    const bool atOnce = sends && !injected.Any() && Outbox.empty();
    // The bytes go to the link before any signal, so slow slots do not delay the reply; ReplySent
    // still follows FrameHandled, so listeners see the request first.
    if (atOnce)
        Transmit(result.Reply, result.ReplyLength);
    emit FrameHandled(frame, length, result.Outcome, result.ExceptionCode, injected);
    if (atOnce)
        emit ReplySent(result.Reply, result.ReplyLength);
    if (!sends || atOnce)
        return;
    // Copied because ReplyData is used again by the next request, which may come before this reply
    // leaves, and because Corrupt changes the bytes in place.
    QByteArray reply(reinterpret_cast<const char*>(result.Reply), result.ReplyLength);
    if (injected.Corrupt)
        reply.truncate(int(FaultPlan.Corrupt(reinterpret_cast<uint8_t*>(reply.data()), uint32_t(reply.size()))));
    // After the delay, and never before a reply that is still waiting.
    uint64_t dueUs = TSeryCommDevice::MonotonicUs() + uint64_t(injected.DelayMs) * 1000;
    // If a reply waits until 500 ms, one made at 100 ms without a delay is also due at 500 ms and
    // stays behind it in the queue.
    if (!Outbox.empty())
        dueUs = std::max(dueUs, Outbox.back().DueUs);
    // The parts are two queue entries, cut after any corruption, so the sizes are those really
    // sent. With the first due at 200 ms and a gap of 50, the second is due at 250 ms.
    if (injected.Split) {
        const int first = int(FaultPlan.FirstPart(uint32_t(reply.size())));
        const uint64_t gapUs = uint64_t(std::max(FaultPlan.Settings().SplitGapMs, 0)) * 1000;
        Outbox.push_back({reply.left(first), dueUs});
        Outbox.push_back({reply.mid(first), dueUs + gapUs});
    } else {
        Outbox.push_back({reply, dueUs});
    }
    // Sends a reply without a delay right away and sets the timer for whatever remains.
    SendDue();
}

void TSlaveEngine::Transmit(const uint8_t* bytes, uint32_t length)
{
    if (Link && length > 0)
        Link->Send(bytes, uint8_t(length));
}

// Sends what is due and sets the timer for the next; timers, never a sleep.
void TSlaveEngine::SendDue()
{
    const uint64_t nowUs = TSeryCommDevice::MonotonicUs();
    while (!Outbox.empty() && Outbox.front().DueUs <= nowUs) {
        // Taken off the queue before sending, so a slot that calls ResetReception cannot destroy
        // the bytes in use.
        const Outgoing out = std::move(Outbox.front());
        Outbox.pop_front();
        const auto* bytes = reinterpret_cast<const uint8_t*>(out.Bytes.constData());
        Transmit(bytes, uint32_t(out.Bytes.size()));
        emit ReplySent(bytes, uint32_t(out.Bytes.size()));
    }
    if (Outbox.empty()) {
        OutboxTimer.stop();
        return;
    }
    // The loop stopped at an entry later than nowUs, so this unsigned subtraction cannot wrap.
    const uint64_t waitUs = Outbox.front().DueUs - nowUs;
    OutboxTimer.start(int((waitUs + 999) / 1000));
}

bool TSlaveEngine::ReadByte(uint8_t& byte)
{
    // Without a link the port acts as a silent line: no byte, tick 0 and no wait.
    return Link && Link->ReadByte(byte);
}

uint32_t TSlaveEngine::TickNow()
{
    return Link ? Link->TickNow() : 0;
}

void TSlaveEngine::WaitForByte(uint32_t timeoutMs)
{
    if (Link)
        Link->WaitForByte(timeoutMs);
}

void TSlaveEngine::Dispatch(const uint8_t* frame, uint16_t length)
{
    ProcessRequest(frame, length);
}

void TSlaveEngine::FrameAccepted()
{
    emit GoodFrameReceived();
}

// A frame that fails the CRC is either damaged or the start of a request
// that was cut short (by a pause, or an adapter that handed it over in
// pieces, which bus mode may still join to what comes next).
void TSlaveEngine::FrameDropped(const uint8_t* frame, uint16_t length)
{
    if (length == 0)
        return;
    const bool more = Options.MoreFunctions;
    const uint32_t whole = RequestLength(frame, length, more);
    // The length test guards frame[1]. If RequestLength gives 8, a served request cut at 5 bytes
    // is Incomplete, while 8 bytes with a wrong CRC are BadCrc; a length of 0 also counts as a
    // start.
    const bool start = length < 2 || (IsServedFunction(frame[1], more) && (whole == 0 || length < whole));
    emit FrameHandled(frame, length, start ? FrameOutcome::Incomplete : FrameOutcome::BadCrc, 0, InjectedFaults());
}

void TSlaveEngine::SetDeviceAddressText(const QString& text)
{
    AddressText = text;
    int32_t number = 0;
    // Text that is no number and a number out of range both end as 0, the mark DeviceAddressValid
    // tests; AddressText keeps what was typed.
    Address = TryStrToInt(text, number) && number >= LowestDeviceAddress && number <= HighestDeviceAddress ? number : 0;
}

int32_t TSlaveEngine::DeviceAddress()
{
    return Address;
}

bool TSlaveEngine::IsCoilListed(uint16_t address) { return RowTable(Coils).IsListed(address); }
bool TSlaveEngine::IsDiscreteListed(uint16_t address) { return RowTable(DiscreteInputs).IsListed(address); }
bool TSlaveEngine::IsHoldingListed(uint16_t address) { return RowTable(HoldingRegisters).IsListed(address); }
bool TSlaveEngine::IsInputRegListed(uint16_t address) { return RowTable(InputRegisters).IsListed(address); }
void TSlaveEngine::ShowCoilValue(uint16_t address, uint16_t value) { RowTable(Coils).ShowValue(address, value); }
void TSlaveEngine::ShowHoldingValue(uint16_t address, uint16_t value)
{
    RowTable(HoldingRegisters).ShowValue(address, value);
}
