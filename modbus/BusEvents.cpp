#include "modbus/BusEvents.h"

namespace {

// The address and the function of an RTU frame, where it has them.
template <typename Event>
void TakeRtuFields(Event& event, const QByteArray& bytes)
{
    event.Transport = RtuTransport();
    event.BodyAt = bytes.isEmpty() ? 0 : 1;
    event.Unit = bytes.size() >= 1 ? uint8_t(bytes[0]) : -1;
    event.Function = bytes.size() >= 2 ? uint8_t(bytes[1]) : -1;
}

}  // namespace

HandledFrame RtuFrameHandled(const uint8_t* frame, uint32_t length)
{
    HandledFrame handled;
    handled.Bytes = QByteArray(reinterpret_cast<const char*>(frame), qsizetype(length));
    TakeRtuFields(handled, handled.Bytes);
    return handled;
}

SentReply RtuReplySent(QByteArray bytes, QByteArray whole)
{
    SentReply sent;
    sent.Bytes = std::move(bytes);
    sent.Whole = std::move(whole);
    sent.MadeLength = uint32_t(sent.Whole.size());
    TakeRtuFields(sent, sent.Whole);
    return sent;
}

void RegisterBusEvents()
{
    static const bool once = [] {
        qRegisterMetaType<HandledFrame>();
        qRegisterMetaType<SentReply>();
        return true;
    }();
    (void)once;
}
