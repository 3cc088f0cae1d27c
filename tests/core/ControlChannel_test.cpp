// The control channel's commands against a bus of two devices, without a
// socket: lines in, answers out. A table of lines and their answers (valid,
// malformed, each refusal); then what a command does to the bus as a master
// sees it (a value set is what the next request reads, a fault for one
// request, the counters), and the waits, answered by a master's frames.
#include "slave/Behaviours.h"
#include "slave/ControlChannel.h"
#include "slave/DeviceLoad.h"
#include "slave/TcpTransport.h"
#include "support/ControlClient.h"
#include "support/FrameHelpers.h"
#include "support/ManualClock.h"
#include "support/TwoDeviceBus.h"
#include "support/WaitUntil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <QTcpSocket>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Answered {
    uint64_t Client;
    QByteArray Line;
};

// A channel over the two devices of LoadTwoDevices.
class ControlFixture : public ::testing::Test {
protected:
    // The channel is already built when this body runs, so it must find devices that are added to
    // its bus afterwards.
    ControlFixture()
    {
        LoadTwoDevices(Bus);
        // Appends rather than keeping the last answer: one may come inside Handle, from a frame
        // given to the bus, or later from a timer, and the tests count them and check their order.
        Control.Answer = [this](uint64_t client, const QByteArray& line) { Answers.push_back({client, line}); };
    }

    // The one answer a line gets at once.
    QJsonObject Ask(const QByteArray& line, uint64_t client = 1)
    {
        const size_t before = Answers.size();
        Control.Handle(client, line);
        // A wait that stays pending would fail here, which is why such waits are sent through
        // Control.Handle directly and not through Ask.
        EXPECT_EQ(Answers.size(), before + 1) << line.constData();
        // EXPECT_EQ records a failure and goes on, so the size is tested again: back() on an empty
        // vector would be undefined behaviour.
        return Answers.size() > before ? Parsed(Answers.back().Line) : QJsonObject();
    }

    // A line answered later (a save, once its file is written), through the
    // event loop.
    QJsonObject AskAndWait(const QByteArray& line, uint64_t client = 1)
    {
        const size_t before = Answers.size();
        Control.Handle(client, line);
        EXPECT_TRUE(WaitUntil([&] { return Answers.size() > before; }, 10000)) << line.constData();
        return Answers.size() > before ? Parsed(Answers.back().Line) : QJsonObject();
    }

    // Used on the answers and on the expected texts alike, so tests compare JSON objects by
    // content: the order of the keys and the spacing in an expected text do not matter. Text that
    // is not an object fails here and gives an empty object.
    static QJsonObject Parsed(const QByteArray& line)
    {
        const QJsonDocument document = QJsonDocument::fromJson(line);
        EXPECT_TRUE(document.isObject()) << line.constData();
        return document.object();
    }

    // A master's request, taken by the bus as from the line.
    void Master(const char* hex)
    {
        // Callers write address, function and data in hex without the CRC. In "11 03 00 0A 00 01"
        // 0x11 is device 17, 03 reads holding registers, and 00 0A 00 01 asks for one register at
        // address 10.
        const QByteArray frame = WithCrc(hex);
        Bus.ProcessRequest(Raw(frame), uint32_t(frame.size()));
    }

    ManualClock Clock;  // the waits' times
    TSlaveBus Bus{Clock};
    TControlChannel Control{Bus};
    std::vector<Answered> Answers;
};

// A row sets either Answer or ErrorHolds. The one row that sets neither, wait_for_a_timeout_of_0,
// gets its answer after Handle has returned and takes a path of its own in AnswerAsWritten.
struct LineCase {
    const char* Name;
    const char* Line;
    // The whole answer, or the text its error must hold.
    const char* Answer;
    const char* ErrorHolds;
};

const LineCase LineCases[] = {
    // Valid lines.
    {"status", R"({"cmd": "status"})", R"({"ok": true, "portOpen": false, "devices": [17, 30]})", nullptr},
    {"get_one_by_default", R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 10})",
     R"({"ok": true, "values": [1234]})", nullptr},
    {"get_to_the_table_end", R"({"cmd": "get", "device": 17, "table": "coils", "address": 65534, "count": 2})",
     R"({"ok": true, "values": [0, 0]})", nullptr},
    {"get_at_an_added_address", R"({"cmd": "get", "device": 31, "table": "inputRegisters", "address": 0, "count": 1})",
     R"({"ok": true, "values": [0]})", nullptr},
    {"id_as_text_echoed", R"({"cmd": "status", "id": "step 1"})",
     R"({"ok": true, "portOpen": false, "devices": [17, 30], "id": "step 1"})", nullptr},
    {"id_refused_line_echoed", R"({"cmd": "nap", "id": 7})", nullptr, "is not a command"},
    {"set_registers", R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 0, "values": [0, 65535]})",
     R"({"ok": true})", nullptr},
    {"set_a_coil_at_the_table_end",
     R"({"cmd": "set", "device": 30, "table": "coils", "address": 65535, "values": [1]})", R"({"ok": true})", nullptr},
    {"faults_all_off", R"({"cmd": "faults", "device": 17, "faults": {}})", R"({"ok": true})", nullptr},
    {"faults_for_one_request",
     R"({"cmd": "faults", "device": 17, "faults": {"exception": {"on": true, "code": 6}}, "forRequests": 1})",
     R"({"ok": true})", nullptr},
    {"reset_counters", R"({"cmd": "reset-counters"})", R"({"ok": true})", nullptr},
    {"wait_for_a_timeout_of_0", R"({"cmd": "wait", "for": "requests", "device": 17, "count": 1, "timeoutMs": 0})",
     nullptr, nullptr},  // answered by its timer: see WaitsAnswer

    // Malformed lines.
    {"not_json", "get holding 10", nullptr, "not JSON"},
    {"cut_short_json", R"({"cmd": "get")", nullptr, "not JSON"},
    {"an_array", R"([{"cmd": "status"}])", nullptr, "a request is one JSON object in braces"},
    {"a_number", "17", nullptr, "not JSON"},
    {"a_key_twice", R"({"cmd": "status", "cmd": "save"})", nullptr, "is given twice"},

    // Each refusal names its field.
    {"cmd_missing", R"({"device": 17})", nullptr, "\"cmd\" is missing"},
    {"cmd_not_text", R"({"cmd": 3})", nullptr, "\"cmd\" must be a text"},
    {"cmd_unknown", R"({"cmd": "reboot"})", nullptr, "\"cmd\": \"reboot\" is not a command"},
    {"field_unknown", R"({"cmd": "get", "device": 17, "table": "coils", "address": 0, "colour": 1})", nullptr,
     "\"colour\" is not a field of \"get\""},
    {"field_of_status_unknown", R"({"cmd": "status", "device": 17})", nullptr, "\"device\" is not a field of \"status\""},
    {"device_missing", R"({"cmd": "get", "table": "coils", "address": 0})", nullptr, "\"device\" is missing"},
    {"device_text", R"({"cmd": "get", "device": "17", "table": "coils", "address": 0})", nullptr,
     "\"device\": must be a whole number"},
    {"device_0", R"({"cmd": "get", "device": 0, "table": "coils", "address": 0})", nullptr,
     "\"device\": 0 is outside 1 to 247"},
    {"device_248", R"({"cmd": "get", "device": 248, "table": "coils", "address": 0})", nullptr,
     "\"device\": 248 is outside 1 to 247"},
    {"device_none_there", R"({"cmd": "get", "device": 18, "table": "coils", "address": 0})", nullptr,
     "\"device\": no device of this line answers at 18"},
    {"table_unknown", R"({"cmd": "get", "device": 17, "table": "registers", "address": 0})", nullptr,
     "\"table\": \"registers\" is not one of coils, discreteInputs, holdingRegisters, inputRegisters"},
    {"address_negative", R"({"cmd": "get", "device": 17, "table": "coils", "address": -1})", nullptr,
     "\"address\": -1 is outside 0 to 65535"},
    {"address_65536", R"({"cmd": "get", "device": 17, "table": "coils", "address": 65536})", nullptr,
     "\"address\": 65536 is outside 0 to 65535"},
    {"address_fraction", R"({"cmd": "get", "device": 17, "table": "coils", "address": 1.5})", nullptr,
     "\"address\": 1.5 is not a whole number"},
    {"count_0", R"({"cmd": "get", "device": 17, "table": "coils", "address": 0, "count": 0})", nullptr,
     "\"count\": 0 is outside 1 to 65536"},
    {"count_65537", R"({"cmd": "get", "device": 17, "table": "coils", "address": 0, "count": 65537})", nullptr,
     "\"count\": 65537 is outside 1 to 65536"},
    {"count_past_the_end", R"({"cmd": "get", "device": 17, "table": "coils", "address": 65535, "count": 2})", nullptr,
     "\"count\": 2 cells from address 65535 go past the table's end"},
    {"values_missing", R"({"cmd": "set", "device": 17, "table": "coils", "address": 0})", nullptr,
     "\"values\" is missing"},
    {"values_not_a_list", R"({"cmd": "set", "device": 17, "table": "coils", "address": 0, "values": 1})", nullptr,
     "\"values\" must be a list"},
    {"values_empty", R"({"cmd": "set", "device": 17, "table": "coils", "address": 0, "values": []})", nullptr,
     "\"values\" is empty"},
    {"values_past_the_end", R"({"cmd": "set", "device": 17, "table": "coils", "address": 65535, "values": [1, 1]})",
     nullptr, "\"values\": 2 cells from address 65535 go past the table's end"},
    {"value_2_in_a_coil", R"({"cmd": "set", "device": 17, "table": "coils", "address": 0, "values": [1, 2]})", nullptr,
     "\"values\" item 2: 2 is outside 0 to 1"},
    {"value_65536_in_a_register",
     R"({"cmd": "set", "device": 17, "table": "inputRegisters", "address": 0, "values": [65536]})", nullptr,
     "\"values\" item 1: 65536 is outside 0 to 65535"},
    {"value_text", R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 0, "values": ["1"]})",
     nullptr, "\"values\" item 1: must be a whole number"},
    {"faults_missing", R"({"cmd": "faults", "device": 17})", nullptr, "\"faults\" is missing"},
    {"faults_not_an_object", R"({"cmd": "faults", "device": 17, "faults": true})", nullptr,
     "\"faults\" must be an object"},
    {"faults_key_unknown", R"({"cmd": "faults", "device": 17, "faults": {"noReply": {"of": true}}})", nullptr,
     "faults.noReply.of"},
    {"faults_value_out_of_range", R"({"cmd": "faults", "device": 17, "faults": {"delay": {"ms": 60001}}})", nullptr,
     "faults.delay.ms"},
    {"for_requests_0", R"({"cmd": "faults", "device": 17, "faults": {}, "forRequests": 0})", nullptr,
     "\"forRequests\": 0 is outside 1 to 1000000"},
    {"wait_for_missing", R"({"cmd": "wait", "device": 17})", nullptr, "\"for\" is missing"},
    {"wait_for_unknown", R"({"cmd": "wait", "for": "godot"})", nullptr, "\"for\": \"godot\" is not one of"},
    {"wait_for_an_input_register",
     R"({"cmd": "wait", "for": "write", "device": 17, "table": "inputRegisters", "address": 0})", nullptr,
     "\"table\": a master writes coils and holdingRegisters only"},
    {"wait_requests_0", R"({"cmd": "wait", "for": "requests", "device": 17, "count": 0})", nullptr,
     "\"count\": 0 is outside 1 to 1000000"},
    {"wait_timeout_negative", R"({"cmd": "wait", "for": "port", "timeoutMs": -1})", nullptr,
     "\"timeoutMs\": -1 is outside 0 to 86400000"},
    {"wait_port_with_a_device", R"({"cmd": "wait", "for": "port", "device": 17})", nullptr,
     "\"device\" is not a field of \"wait\""},
    {"save_path_missing", R"({"cmd": "save"})", nullptr, "\"path\" is missing"},
    {"save_path_relative", R"({"cmd": "save", "path": "out.json"})", nullptr,
     "\"path\": \"out.json\" is not an absolute path"},
    {"reset_counters_with_a_field", R"({"cmd": "reset-counters", "device": 17})", nullptr,
     "\"device\" is not a field of \"reset-counters\""},
    {"type_of_a_coil", R"({"cmd": "get", "device": 17, "table": "coils", "address": 0, "type": "u32"})", nullptr,
     "\"type\": coils and discrete inputs hold bits"},
    {"type_unknown", R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 0, "type": "u24"})",
     nullptr, "\"type\": \"u24\" is not one of u16, i16"},
    {"order_without_type", R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 0, "order": "CDAB"})",
     nullptr, "\"order\" goes with \"type\""},
    {"order_unknown",
     R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 0, "type": "f32", "order": "ACBD"})",
     nullptr, "\"order\": \"ACBD\" is not one of ABCD, CDAB, BADC, DCBA"},
    {"registers_of_a_number",
     R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 0, "type": "u32", "registers": 2})",
     nullptr, "\"registers\" goes with \"type\": \"text\""},
    {"text_without_registers",
     R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 0, "type": "text"})", nullptr,
     "\"registers\" is missing"},
    {"text_of_126_registers",
     R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 0, "type": "text", "registers": 126})",
     nullptr, "\"registers\": 126 is outside 1 to 125"},
    {"typed_count_past_the_end",
     R"({"cmd": "get", "device": 17, "table": "inputRegisters", "address": 65533, "count": 2, "type": "u32"})", nullptr,
     "\"count\": 4 cells from address 65533 go past the table's end"},
    {"typed_get_to_the_end",
     R"({"cmd": "get", "device": 17, "table": "inputRegisters", "address": 65532, "count": 1, "type": "u64"})",
     R"({"ok": true, "values": ["0"]})", nullptr},
    {"typed_value_out_of_range",
     R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 0, "type": "i16", "values": [40000]})",
     nullptr, "\"values\" item 1: "},
    {"typed_whole_number_as_a_fraction",
     R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 0, "type": "i32", "values": [1.5]})",
     nullptr, "\"values\" item 1: 1.5 is not a whole number"},
    // A number a double does not hold is refused, named as the line writes
    // it: a client that keeps numbers as doubles would have rounded it.
    {"u64_2_to_the_53_plus_1",
     R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 0, "type": "u64", "values": [9007199254740993]})",
     nullptr,
     "\"values\" item 1: 9007199254740993 is a whole number that a JSON number (a double) does not hold exactly; "
     "give it as a text"},
    {"i64_minus_2_to_the_53_minus_1",
     R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 0, "type": "i64", "values": [0, -9007199254740993]})",
     nullptr, "\"values\" item 2: -9007199254740993 is a whole number that a JSON number (a double) does not hold"},
    {"u64_2_to_the_53_plus_1_with_a_point",
     R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 0, "type": "u64", "values": [9007199254740993.0]})",
     nullptr, "\"values\" item 1: 9007199254740993.0 is a whole number that a JSON number (a double) does not hold"},
    {"typed_fraction_a_double_rounds_to_1",
     R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 0, "type": "i16", "values": [1.00000000000000001]})",
     nullptr, "\"values\" item 1: 1.00000000000000001 is not a whole number"},
    {"plain_fraction_a_double_rounds_to_1",
     R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 0, "values": [1.00000000000000001]})",
     nullptr, "\"values\" item 1: 1.00000000000000001 is not a whole number"},
    {"plain_value_past_a_double",
     R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 0, "values": [18446744073709551617]})",
     nullptr, "\"values\" item 1: 18446744073709551617 is outside 0 to 65535"},
    {"text_with_half_a_surrogate_pair",
     R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 0, "type": "text", "registers": 2, "values": ["a\ud800"]})",
     nullptr, "\"values\" item 1: 'a\\uD800' is not a text value: it holds half of a surrogate pair"},
    {"faults_delay_least_above_most",
     R"({"cmd": "faults", "device": 17, "faults": {"delay": {"on": true, "random": true, "minMs": 800, "maxMs": 200}}})",
     nullptr, "key \"faults.delay\": minMs 800 is above maxMs 200"},
    {"text_as_a_number",
     R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 0, "type": "text", "registers": 2, "values": [12]})",
     nullptr, "\"values\" item 1: must be a text"},
    {"typed_values_past_the_end",
     R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 65535, "type": "f32", "values": [1]})",
     nullptr, "\"values\": 2 cells from address 65535 go past the table's end"},
};

// With TCP listeners, status lists each with its connections; without, it
// stays as the table above has it.
TEST_F(ControlFixture, StatusListsTheListenersAndTheirConnections)
{
    TTcpTransport tcp(TcpFraming::ModbusTcp, Bus.Devices(), Bus.Events(), Clock);
    QString error;
    ASSERT_TRUE(tcp.Listen(QHostAddress::LocalHost, 0, error)) << error.toStdString();
    Control.AddListener(tcp);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, tcp.Port());
    ASSERT_TRUE(WaitUntil([&] { return tcp.Connections() == 1; }));
    const QString address = QStringLiteral("127.0.0.1:%1").arg(tcp.Port());
    const QString peer = QStringLiteral("127.0.0.1:%1").arg(client.localPort());
    EXPECT_EQ(WithoutRunFields(Ask(R"({"cmd": "status"})")),
              Parsed(QStringLiteral(R"({"ok": true, "portOpen": false, "devices": [17, 30], "listeners": )"
                                    R"([{"transport": "tcp", "address": "%1", "connections": ["%2"]}]})")
                         .arg(address, peer)
                         .toUtf8()));
}

// GoogleTest builds a new fixture for each row, with its own bus and channel, so what a set or
// faults row changes cannot reach the rows after it.
class ControlLines : public ControlFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ControlLines, AnswerAsWritten)
{
    const LineCase& row = GetParam();
    if (!row.Answer && !row.ErrorHolds) {
        Control.Handle(1, row.Line);
        Clock.Advance(0);  // a look at the clock: its time is up
        EXPECT_TRUE(WaitUntil([this] { return !Answers.empty(); }));
        return;
    }
    const QJsonObject answer = Ask(row.Line);
    if (row.Answer) {
        EXPECT_EQ(WithoutRunFields(answer), Parsed(row.Answer)) << QJsonDocument(answer).toJson().constData();
        return;
    }
    EXPECT_EQ(answer.value("ok"), QJsonValue(false));
    const QString error = answer.value("error").toString();
    EXPECT_TRUE(error.contains(QLatin1String(row.ErrorHolds))) << error.toStdString();
    EXPECT_FALSE(error.contains(u'\n'));
}

INSTANTIATE_TEST_SUITE_P(Table, ControlLines, ::testing::ValuesIn(LineCases),
                         [](const ::testing::TestParamInfo<LineCase>& row) { return std::string(row.param.Name); });

// A refused line changes nothing, and the connection takes the next one.
TEST_F(ControlFixture, RefusedSetChangesNothing)
{
    // The first two values are valid and only the third, 70000, is above 65535. The get below must
    // still find 0, 1234, 0 at addresses 9 to 11, so a list has to be checked to its end before
    // its first value is stored.
    Ask(R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 9, "values": [5, 6, 70000]})");
    // The fault itself is valid here and "forRequests" is what gets refused; FaultsOn at the end
    // shows that the refused line did not switch noReply on.
    Ask(R"({"cmd": "faults", "device": 17, "faults": {"noReply": {"on": true}}, "forRequests": 0})");
    EXPECT_EQ(Ask(R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 9, "count": 3})"),
              Parsed(R"({"ok": true, "values": [0, 1234, 0]})"));
    EXPECT_FALSE(Bus.FaultsOn());
}

// What a master reads after a set, and the list row that shows it.
TEST_F(ControlFixture, SetIsWhatTheNextRequestReads)
{
    Ask(R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 10, "values": [4321, 7]})");
    DispatchResult result;
    const QByteArray pdu = Hex("03 00 0A 00 02");
    Bus.DeviceAt(17)->Serve(17, Raw(pdu), uint32_t(pdu.size()), result);
    EXPECT_EQ(Spaced(ReplyPdu(result)), "03 04 10 E1 00 07");
    // Row 1 lists address 10 (0x000A): it shows the value set at the list's
    // refresh.
    EXPECT_TRUE(WaitUntil([this] {
        return Bus.DeviceAt(17)->Rows(TSlaveDevice::HoldingRegisters).Cell(1, 1) == QStringLiteral("4321");
    }));
    // Device 30's tables are its own.
    EXPECT_EQ(Ask(R"({"cmd": "get", "device": 30, "table": "holdingRegisters", "address": 10})"),
              Parsed(R"({"ok": true, "values": [0]})"));
}

// A fault for one request strikes the next request of that device only,
// and the counters tell what the master sent and what it got: every reply
// sent is answered, an exception as much as an answer; one withheld by "no
// reply" is not, nor is the exception it withheld.
TEST_F(ControlFixture, FaultForOneRequestAndCounters)
{
    Ask(R"({"cmd": "faults", "device": 17, "faults": {"exception": {"on": true, "code": 6}}, "forRequests": 1})");
    EXPECT_TRUE(Bus.FaultsOn());
    Master("1E 03 00 00 00 01");  // device 30: the fault is 17's
    Master("11 03 00 0A 00 01");  // struck: exception 06
    EXPECT_FALSE(Bus.FaultsOn());
    Master("11 03 00 0A 00 01");
    Master("11 06 00 0A 00 05");
    Master("11 03 FF FF 00 02");  // exception 02: past the table's end
    Ask(R"({"cmd": "faults", "device": 17, "faults": {"noReply": {"on": true}}, "forRequests": 1})");
    Master("11 03 FF FF 00 02");  // exception 02 withheld
    Master("05 03 00 00 00 01");  // no device at 5
    const QJsonObject counters = Ask(R"({"cmd": "counters"})");
    EXPECT_EQ(counters, Parsed(R"({"ok": true, "devices": [
        {"device": 17, "requests": {"3": 4, "6": 1}, "answered": 4, "exceptions": {"2": 1, "6": 1}, "busy": 0,
         "faults": {"noReply": 1, "delay": 0, "exception": 1, "corrupt": 0, "split": 0, "close": 0}},
        {"device": 30, "requests": {"3": 1}, "answered": 1, "exceptions": {}, "busy": 0,
         "faults": {"noReply": 0, "delay": 0, "exception": 0, "corrupt": 0, "split": 0, "close": 0}}],
        "bus": {"otherDevice": 1, "broadcastsApplied": 0, "badCrc": 0, "incomplete": 0, "tooShort": 0}})"))
        << QJsonDocument(counters).toJson().constData();
    Ask(R"({"cmd": "reset-counters"})");
    const QJsonObject reset = Ask(R"({"cmd": "counters"})");
    EXPECT_EQ(reset.value("devices").toArray()[0].toObject().value("requests").toObject(), QJsonObject());
    EXPECT_EQ(reset.value("bus").toObject().value("otherDevice"), QJsonValue(0));
}

// Bus mode serves a master's writes on the serial port's thread: a wait for
// a write answers the value that write gave, whatever came after it.
TEST_F(ControlFixture, AWaitForAWriteServedOnAnotherThreadAnswersTheValueWritten)
{
    Control.Handle(
        1, R"({"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 3, "id": "w"})");
    std::thread port([this] {
        Master("11 06 00 03 00 63");  // 99 to register 3
        Master("11 06 00 03 00 05");  // then 5
    });
    port.join();
    ASSERT_TRUE(WaitUntil([this] { return !Answers.empty(); }));
    EXPECT_EQ(Parsed(Answers[0].Line), Parsed(R"({"ok": true, "value": 99, "id": "w"})"));
    EXPECT_EQ(Control.WaitsPending(), 0);
}

// Waits answer when their condition is met, each to its client with its id;
// other commands are answered meanwhile; a client that goes takes its waits.
TEST_F(ControlFixture, WaitsAnswer)
{
    Control.Handle(
        1, R"({"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 3, "id": "w"})");
    Control.Handle(2, R"({"cmd": "wait", "for": "requests", "device": 30, "count": 2, "id": "r"})");
    Control.Handle(3, R"({"cmd": "wait", "for": "write", "device": 17, "table": "coils", "address": 3})");
    Control.Handle(4, R"({"cmd": "wait", "for": "port", "timeoutMs": 10, "id": "p"})");
    EXPECT_TRUE(Answers.empty());
    EXPECT_EQ(Ask(R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 10})", 1),
              Parsed(R"({"ok": true, "values": [1234]})"));
    Control.ClientGone(3);
    Answers.clear();

    // Answered after the frame has been served, not while it is.
    Master("11 10 00 02 00 02 04 00 01 00 63");  // 1 to register 2, 99 to register 3
    EXPECT_TRUE(Answers.empty());
    ASSERT_TRUE(WaitUntil([this] { return !Answers.empty(); }));
    EXPECT_EQ(Answers[0].Client, 1u);
    EXPECT_EQ(Parsed(Answers[0].Line), Parsed(R"({"ok": true, "value": 99, "id": "w"})"));
    Master("1F 03 00 00 00 01");  // device 30 at its added address
    Master("1E 03 00 00 00 01");
    ASSERT_TRUE(WaitUntil([this] { return Answers.size() >= 2; }));
    EXPECT_EQ(Answers.size(), 2u);
    EXPECT_EQ(Answers[1].Client, 2u);
    EXPECT_EQ(Parsed(Answers[1].Line), Parsed(R"({"ok": true, "id": "r"})"));
    // A coil written, but its waiting client went.
    Master("11 05 00 03 FF 00");
    EXPECT_EQ(Answers.size(), 2u);
    Clock.AdvanceMs(9);
    EXPECT_FALSE(WaitUntil([this] { return Answers.size() > 2; }, 20)) << "the port's wait is not up yet";
    Clock.AdvanceMs(1);
    ASSERT_TRUE(WaitUntil([this] { return Answers.size() == 3; }));
    EXPECT_EQ(Answers[2].Client, 4u);
    EXPECT_EQ(Parsed(Answers[2].Line), Parsed(R"({"ok": false, "error": "timeout", "id": "p"})"));
    EXPECT_EQ(Control.WaitsPending(), 0);
}

// "status" and a wait for the port ask the serial transport whether its
// port is open: a wait taken while it is closed is met when it opens, one
// taken while it is open at once.
TEST_F(ControlFixture, StatusAndTheWaitForThePortAskTheSerialTransport)
{
    Control.Handle(1, R"({"cmd": "wait", "for": "port", "id": "p"})");
    EXPECT_TRUE(Answers.empty());
    Bus.SetPortOpen(true);
    ASSERT_TRUE(WaitUntil([this] { return !Answers.empty(); }));
    EXPECT_EQ(Parsed(Answers[0].Line), Parsed(R"({"ok": true, "id": "p"})"));
    EXPECT_EQ(WithoutRunFields(Ask(R"({"cmd": "status"})")),
              Parsed(R"({"ok": true, "portOpen": true, "devices": [17, 30]})"));
    EXPECT_EQ(Ask(R"({"cmd": "wait", "for": "port"})"), Parsed(R"({"ok": true})"));
    Bus.SetPortOpen(false);
    EXPECT_EQ(WithoutRunFields(Ask(R"({"cmd": "status"})")),
              Parsed(R"({"ok": true, "portOpen": false, "devices": [17, 30]})"));
}

// Many waits of many clients, of each kind and several of each: a write or a
// request meets exactly the waits for it, every one once, each answered to
// its client with its id and the value of the write that met it; a wait
// registered after a write waits for the next.
TEST_F(ControlFixture, ManyWaitsEachMetByItsOwn)
{
    struct Kind {
        const char* Fields;  // after "cmd": "wait",
        const char* Answer;  // once met, without the id; none: never met
    };
    const Kind kinds[] = {
        {R"("for": "write", "device": 17, "table": "holdingRegisters", "address": 3)", R"({"ok": true, "value": 99})"},
        {R"("for": "write", "device": 17, "table": "holdingRegisters", "address": 4)", R"({"ok": true, "value": 7})"},
        {R"("for": "write", "device": 17, "table": "coils", "address": 3)", R"({"ok": true, "value": 1})"},
        // 31 is device 30's too.
        {R"("for": "write", "device": 31, "table": "holdingRegisters", "address": 3)", R"({"ok": true, "value": 5})"},
        {R"("for": "requests", "device": 17, "count": 2)", R"({"ok": true})"},
        {R"("for": "requests", "device": 17, "count": 3)", R"({"ok": true})"},
        {R"("for": "requests", "device": 30, "count": 1)", R"({"ok": true})"},
        {R"("for": "requests", "device": 30, "count": 2)", nullptr},
        {R"("for": "write", "device": 17, "table": "holdingRegisters", "address": 5)", nullptr},
        {R"("for": "write", "device": 30, "table": "coils", "address": 3)", nullptr},
    };
    constexpr int Clients = 4;
    constexpr int EachKind = 100;
    std::map<QString, QJsonObject> expected;  // by id
    for (uint64_t client = 1; client <= Clients; ++client)
        for (int i = 0; i < EachKind; ++i)
            for (size_t kind = 0; kind < std::size(kinds); ++kind) {
                const QString id = QStringLiteral("%1-%2-%3").arg(client).arg(kind).arg(i);
                Control.Handle(client, QByteArray(R"({"cmd": "wait", )") + kinds[kind].Fields + R"(, "id": ")" +
                                           id.toUtf8() + "\"}");
                if (kinds[kind].Answer) {
                    QJsonObject answer = Parsed(kinds[kind].Answer);
                    answer.insert("id", id);
                    expected[id] = answer;
                }
            }
    ASSERT_TRUE(Answers.empty());
    ASSERT_EQ(Control.WaitsPending(), Clients * EachKind * int(std::size(kinds)));

    Master("11 10 00 03 00 02 04 00 63 00 07");  // 99 to 3, 7 to 4: device 17's first request
    Master("11 03 00 00 00 01");                 // its second
    Master("11 05 00 03 FF 00");                 // coil 3 on: its third
    Master("1E 06 00 03 00 05");                 // device 30's first
    Master("11 06 00 03 00 63");                 // 3 again: waits met are not met twice
    // Registered after the write: waits for the next.
    Control.Handle(
        1, R"({"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 4, "id": "late"})");
    // The answers due came before that line's turn.
    ASSERT_EQ(Answers.size(), expected.size());
    Master("11 06 00 04 00 08");
    ASSERT_TRUE(WaitUntil([&] { return Answers.size() == expected.size() + 1; }));
    expected[QStringLiteral("late")] = Parsed(R"({"ok": true, "value": 8, "id": "late"})");

    std::map<QString, QJsonObject> got;
    for (const Answered& answered : Answers) {
        const QJsonObject answer = Parsed(answered.Line);
        const QString id = answer.value("id").toString();
        EXPECT_EQ(answered.Client, id == QLatin1String("late") ? 1u : uint64_t(id.section(u'-', 0, 0).toInt()))
            << id.toStdString();
        EXPECT_TRUE(got.emplace(id, answer).second) << "answered twice: " << id.toStdString();
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(Control.WaitsPending(), Clients * EachKind * 3);
    // A client that goes takes its waits; the others' stay.
    Control.ClientGone(2);
    ASSERT_TRUE(WaitUntil([this] { return Control.WaitsPending() == (Clients - 1) * EachKind * 3; }));
    Master("1E 03 00 00 00 01");  // device 30's second
    ASSERT_TRUE(WaitUntil([&] { return Answers.size() == expected.size() + (Clients - 1) * EachKind; }));
    for (size_t i = expected.size(); i < Answers.size(); ++i)
        EXPECT_NE(Answers[i].Client, 2u);
}

// A wait for one connection more than the most is refused, and taken again
// once one of its waits is answered; the most are per connection.
TEST_F(ControlFixture, TheMostWaitsOfAConnection)
{
    const QByteArray wait = R"({"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 3})";
    for (int i = 0; i < TControlChannel::MaxWaitsPerClient - 1; ++i)
        Control.Handle(1, wait);
    Control.Handle(1, R"({"cmd": "wait", "for": "requests", "device": 17, "count": 1})");
    ASSERT_TRUE(Answers.empty());
    const QJsonObject refused = Ask(wait);
    EXPECT_EQ(refused,
              Parsed(R"({"ok": false, "error": "1000 waits of this connection are pending; no more are taken"})"));
    Control.Handle(2, wait);
    EXPECT_EQ(Answers.size(), 1u);
    Master("11 03 00 00 00 01");  // the one for a request
    ASSERT_TRUE(WaitUntil([this] { return Answers.size() == 2; }));
    Control.Handle(1, wait);
    EXPECT_EQ(Answers.size(), 2u);
    EXPECT_EQ(Control.WaitsPending(), TControlChannel::MaxWaitsPerClient + 1);
}

// Times up in the order of their deadlines, a wait met first not timed out;
// waits for a device removed are told so, one met before answered as met.
TEST_F(ControlFixture, TimesUpAndADeviceRemoved)
{
    Control.Handle(
        1,
        R"({"cmd": "wait", "for": "write", "device": 17, "table": "coils", "address": 1, "timeoutMs": 60, "id": "late"})");
    Control.Handle(
        1,
        R"({"cmd": "wait", "for": "write", "device": 17, "table": "coils", "address": 1, "timeoutMs": 0, "id": "soon"})");
    Control.Handle(
        2,
        R"({"cmd": "wait", "for": "write", "device": 17, "table": "coils", "address": 2, "timeoutMs": 0, "id": "met"})");
    Master("11 05 00 02 FF 00");  // before the clock's turn
    Clock.AdvanceMs(60);
    ASSERT_TRUE(WaitUntil([this] { return Answers.size() == 3; }));
    EXPECT_EQ(Parsed(Answers[0].Line), Parsed(R"({"ok": true, "value": 1, "id": "met"})"));
    EXPECT_EQ(Parsed(Answers[1].Line), Parsed(R"({"ok": false, "error": "timeout", "id": "soon"})"));
    EXPECT_EQ(Parsed(Answers[2].Line), Parsed(R"({"ok": false, "error": "timeout", "id": "late"})"));
    Answers.clear();

    Control.Handle(1, R"({"cmd": "wait", "for": "requests", "device": 30, "count": 2, "id": "gone"})");
    Control.Handle(1,
                   R"({"cmd": "wait", "for": "write", "device": 30, "table": "coils", "address": 0, "id": "gone too"})");
    Control.Handle(
        1, R"({"cmd": "wait", "for": "write", "device": 30, "table": "coils", "address": 1, "id": "met first"})");
    Control.Handle(1, R"({"cmd": "wait", "for": "write", "device": 17, "table": "coils", "address": 0, "id": "stays"})");
    Master("1E 05 00 01 FF 00");  // met, not yet answered; device 30's first request
    Bus.RemoveDevice(1);
    ASSERT_TRUE(WaitUntil([this] { return Answers.size() == 3; }));
    EXPECT_EQ(Parsed(Answers[0].Line), Parsed(R"({"ok": true, "value": 1, "id": "met first"})"));
    std::set<QString> removed;
    for (size_t i = 1; i < 3; ++i) {
        const QJsonObject answer = Parsed(Answers[i].Line);
        EXPECT_EQ(answer.value("error"), QJsonValue("the device was removed"));
        removed.insert(answer.value("id").toString());
    }
    EXPECT_EQ(removed, (std::set<QString>{QStringLiteral("gone"), QStringLiteral("gone too")}));
    EXPECT_EQ(Control.WaitsPending(), 1);
}

// The answers of waits met go out a slice at a time between the thread's
// other events: a marker queued at the first answer comes after at most a
// slice of them, before the rest.
TEST_F(ControlFixture, WaitsMetAreAnsweredInSlices)
{
    constexpr int Slice = 3;
    constexpr int Waits = 10;
    Control.SetSliceAnswers(Slice);
    for (int i = 0; i < Waits; ++i)
        Control.Handle(uint64_t(1 + i % 2),
                       R"({"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 3})");
    size_t beforeMarker = 0;
    Control.Answer = [&](uint64_t client, const QByteArray& line) {
        if (Answers.empty())
            QMetaObject::invokeMethod(
                &Control, [&] { beforeMarker = Answers.size(); }, Qt::QueuedConnection);
        Answers.push_back({client, line});
    };
    Master("11 06 00 03 00 2A");
    EXPECT_TRUE(Answers.empty());
    ASSERT_TRUE(WaitUntil([this] { return Answers.size() == Waits; }));
    EXPECT_GE(beforeMarker, 1u);
    EXPECT_LE(beforeMarker, size_t(Slice));
    for (const Answered& answered : Answers)
        EXPECT_EQ(Parsed(answered.Line), Parsed(R"({"ok": true, "value": 42})"));
}

// Over the socket: waits registered by the hundred, met by one write, are
// all answered before the line the client sent after the write, and still
// a slice at a time: the server holds that line meanwhile. The answers
// between two turns of the event loop are counted by a marker queued anew
// after each turn's first.
TEST_F(ControlFixture, AnswersDueComeBeforeLaterLines)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("control"));
    ASSERT_EQ(Control.Listen(path), QString());
    constexpr int Slice = 7;
    Control.SetSliceAnswers(Slice);
    const auto send = Control.Answer;
    int run = 0;
    int longest = 0;
    bool marked = false;
    Control.Answer = [&](uint64_t client, const QByteArray& line) {
        send(client, line);
        ++run;
        if (!marked) {
            marked = true;
            QMetaObject::invokeMethod(
                &Control,
                [&] {
                    longest = std::max(longest, run);
                    run = 0;
                    marked = false;
                },
                Qt::QueuedConnection);
        }
    };
    ControlClient client;
    ASSERT_TRUE(client.Connect(path));
    constexpr int Waits = 500;
    QByteArray lines;
    for (int i = 0; i < Waits; ++i)
        lines += R"({"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 3, "id": )" +
                 QByteArray::number(i) + "}\n";
    ASSERT_TRUE(client.Send(lines.chopped(1)));
    ASSERT_TRUE(WaitUntil([this] { return Control.WaitsPending() == Waits; }));
    Master("11 06 00 03 00 2A");
    ASSERT_TRUE(client.Send(R"({"cmd": "status", "id": "after"})"));
    for (int i = 0; i < Waits; ++i) {
        const std::optional<QByteArray> line = client.ReadLine();
        ASSERT_TRUE(line);
        EXPECT_EQ(Parsed(*line), Parsed(("{\"ok\": true, \"value\": 42, \"id\": " + std::to_string(i) + "}").c_str()));
    }
    const std::optional<QByteArray> last = client.ReadLine();
    ASSERT_TRUE(last);
    EXPECT_EQ(Parsed(*last).value("id"), QJsonValue("after"));
    EXPECT_LE(std::max(longest, run), Slice + 1);  // a slice, and the line's own answer
}

// Typed values: what a set stores in the registers, worked out by hand
// from the value's bytes and the order, and what a get of it answers.
TEST_F(ControlFixture, TypedValuesInTheirOrders)
{
    struct Case {
        const char* Form;            // the fields after "address": 20
        const char* Values;          // as set
        std::vector<int> Registers;  // 20, 21 ... as stored
        const char* Answer;          // values as a get answers them
    };
    const Case cases[] = {
        // 230.5 = 0x43668000
        {R"("type": "f32")", "[230.5]", {0x4366, 0x8000}, "[230.5]"},
        {R"("type": "f32", "order": "CDAB")", "[230.5, -2]", {0x8000, 0x4366, 0x0000, 0xC000}, "[230.5, -2]"},
        {R"("type": "f32", "order": "BADC")", "[\"nan\"]", {0xC07F, 0x0000}, "[\"nan\"]"},
        // -2 = 0xFFFFFFFE; 123456 = 0x0001E240
        {R"("type": "i32")", "[-2]", {0xFFFF, 0xFFFE}, "[-2]"},
        {R"("type": "u32", "order": "CDAB")", "[123456]", {0xE240, 0x0001}, "[123456]"},
        {R"("type": "i16")", "[-1]", {0xFFFF}, "[-1]"},
        // 1.0 = 0x3FF0000000000000: DCBA puts its bytes the other way round
        {R"("type": "f64", "order": "DCBA")", "[1]", {0x0000, 0x0000, 0x0000, 0xF03F}, "[1]"},
        {R"("type": "u64")", "[\"18446744073709551615\"]", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "[\"18446744073709551615\"]"},
        {R"("type": "text", "registers": 2, "pad": "space")", "[\"AB\"]", {0x4142, 0x2020}, "[\"AB\"]"},
        // Whole numbers a double holds exactly, as the device file takes them:
        // 10^18 = 0x0DE0B6B3A7640000, 2^53 = 0x0020000000000000, -2^63.
        {R"("type": "u64")", "[1e18]", {0x0DE0, 0xB6B3, 0xA764, 0x0000}, "[\"1000000000000000000\"]"},
        {R"("type": "u64")", "[9007199254740992]", {0x0020, 0, 0, 0}, "[\"9007199254740992\"]"},
        {R"("type": "i64")", "[-9223372036854775808]", {0x8000, 0, 0, 0}, "[\"-9223372036854775808\"]"},
        {R"("type": "u64")", "[\"9007199254740993\"]", {0x0020, 0, 0, 1}, "[\"9007199254740993\"]"},
        // The numeric text of every integer type: xC8 is 200.
        {R"("type": "i32")", "[\"xC8\"]", {0, 0x00C8}, "[200]"},
        {R"("type": "i16")", "[\"$C8\"]", {0x00C8}, "[200]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Form);
        const QByteArray set =
            QByteArray(R"({"cmd": "set", "device": 17, "table": "holdingRegisters", "address": 20, )") + c.Form +
            R"(, "values": )" + c.Values + "}";
        ASSERT_EQ(Ask(set), Parsed(R"({"ok": true})"));
        const QJsonArray plain =
            Ask(QByteArray(R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 20, "count": )") +
                QByteArray::number(qsizetype(c.Registers.size())) + "}")
                .value("values")
                .toArray();
        std::vector<int> stored;
        for (const QJsonValue& value : plain)
            stored.push_back(value.toInt());
        EXPECT_EQ(stored, c.Registers);
        const QByteArray get =
            QByteArray(R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 20, "count": )") +
            QByteArray::number(QJsonDocument::fromJson(c.Values).array().size()) + ", " + c.Form + "}";
        EXPECT_EQ(Ask(get), Parsed((QByteArray(R"({"ok": true, "values": )") + c.Answer + "}").constData()));
    }
}

// A save writes the device file a load reads back, the values set included.
TEST_F(ControlFixture, SaveWritesTheDevices)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("saved.json"));
    Ask(R"({"cmd": "set", "device": 30, "table": "inputRegisters", "address": 7, "values": [77]})");
    const QByteArray line = QJsonDocument(QJsonObject{{"cmd", "save"}, {"path", path}}).toJson(QJsonDocument::Compact);
    EXPECT_EQ(AskAndWait(line), Parsed(R"({"ok": true})"));
    const BusDescription saved = ReadDeviceFile(path);
    ASSERT_EQ(saved.Devices.size(), 2u);
    EXPECT_EQ(saved.Devices[1].Cells[3], (std::vector<CellRun>{{7, {77}}}));
    const QByteArray into =
        QJsonDocument(QJsonObject{{"cmd", "save"}, {"path", folder.filePath("none/x.json")}}).toJson(QJsonDocument::Compact);
    const QJsonObject refused = AskAndWait(into);
    EXPECT_EQ(refused.value("ok"), QJsonValue(false));
    EXPECT_TRUE(refused.value("error").toString().startsWith(QStringLiteral("Cannot save")));
}

}  // namespace

// The commands as the README documents them: each is taken by its name (a
// refusal, if any, is about its fields), and an unknown one is refused
// naming them all.
// Behaviours set on a row, paused and resumed for every device, taken off;
// a refused one changes nothing.
TEST_F(ControlFixture, BehavioursAreSetPausedResumedAndTakenOff)
{
    const QByteArray get = R"({"cmd": "get", "device": 17, "table": "holdingRegisters", "address": 10})";
    EXPECT_EQ(Ask(R"({"cmd": "behaviours", "do": "set", "device": 17, "table": "holdingRegisters", "address": 10,
                      "behaviour": {"kind": "count", "everyMs": 100, "step": 2, "min": 0, "max": 65535}})"),
              Parsed(R"({"ok": true, "paused": false})"));
    Clock.AdvanceMs(100);
    EXPECT_EQ(Ask(get), Parsed(R"({"ok": true, "values": [1236]})"));
    EXPECT_EQ(Ask(R"({"cmd": "behaviours", "do": "pause"})"), Parsed(R"({"ok": true, "paused": true})"));
    Clock.AdvanceMs(1000);
    EXPECT_EQ(Ask(get), Parsed(R"({"ok": true, "values": [1236]})"));
    EXPECT_EQ(Ask(R"({"cmd": "behaviours", "do": "resume"})"), Parsed(R"({"ok": true, "paused": false})"));
    Clock.AdvanceMs(100);
    EXPECT_EQ(Ask(get), Parsed(R"({"ok": true, "values": [1238]})"));

    const struct {
        const char* Line;
        const char* ErrorHolds;
    } refusals[] = {
        {R"({"cmd": "behaviours", "do": "stop"})", "\"do\""},
        {R"({"cmd": "behaviours", "do": "pause", "device": 17})", "\"device\""},
        {R"({"cmd": "behaviours", "do": "set", "device": 17, "table": "holdingRegisters", "address": 11,
             "behaviour": {"kind": "count"}})",
         "\"address\": no row of holdingRegisters lists 11"},
        {R"({"cmd": "behaviours", "do": "set", "device": 17, "table": "holdingRegisters", "address": 10,
             "behaviour": {"kind": "ramp", "periodMs": 0}})",
         "behaviour periodMs: 1 to 86400000"},
        {R"({"cmd": "behaviours", "do": "set", "device": 17, "table": "holdingRegisters", "address": 10,
             "behaviour": {"kind": "count", "everyMs": 5}})",
         "behaviour everyMs: 10 to 3600000"},
        {R"({"cmd": "behaviours", "do": "set", "device": 17, "table": "holdingRegisters", "address": 10,
             "behaviour": {"kind": "count", "everyMs": "often"}})",
         "behaviour everyMs: "},
        {R"({"cmd": "behaviours", "do": "set", "device": 17, "table": "holdingRegisters", "address": 10})",
         "\"behaviour\""},
    };
    for (const auto& refusal : refusals) {
        const QJsonObject answer = Ask(refusal.Line);
        EXPECT_FALSE(answer.value(QLatin1String("ok")).toBool()) << refusal.Line;
        const QString error = answer.value(QLatin1String("error")).toString();
        EXPECT_TRUE(error.contains(QLatin1String(refusal.ErrorHolds))) << error.toStdString();
        EXPECT_LE(error.count(QLatin1String("behaviour")), 1) << "the field is named once: " << error.toStdString();
    }
    Clock.AdvanceMs(100);
    EXPECT_EQ(Ask(get), Parsed(R"({"ok": true, "values": [1240]})")) << "the count goes on";

    const QJsonObject random = Ask(R"({"cmd": "behaviours", "do": "set", "device": 17, "table": "holdingRegisters",
                                       "address": 10, "behaviour": {"kind": "random", "min": 1, "max": 2}})");
    EXPECT_TRUE(random.contains(QLatin1String("seed"))) << "a drawn seed is shown";
    EXPECT_EQ(Ask(R"({"cmd": "behaviours", "do": "set", "device": 17, "table": "holdingRegisters", "address": 10,
                      "behaviour": null})"),
              Parsed(R"({"ok": true, "paused": false})"));
    EXPECT_TRUE(Bus.DeviceAt(17)->Behaviours().Rows().empty());
}

TEST_F(ControlFixture, TheCommandTableNamesEveryCommand)
{
    const QStringList documented = {"status",         "get",  "set",  "faults",     "counters",
                                    "reset-counters", "wait", "save", "behaviours", "frames"};
    EXPECT_EQ(TControlChannel::CommandNames(), documented);
    for (const QString& name : documented) {
        const QJsonObject answer = Ask(QStringLiteral(R"({"cmd": "%1"})").arg(name).toUtf8());
        EXPECT_FALSE(answer.value(QLatin1String("error")).toString().contains(QLatin1String("is not a command")))
            << name.toStdString();
    }
    EXPECT_EQ(Ask(R"({"cmd": "reboot"})").value(QLatin1String("error")).toString(),
              QStringLiteral(R"("cmd": "reboot" is not a command (%1))").arg(documented.join(QStringLiteral(", "))));
}

namespace {

// A wait for a request, the request a master sends, and whether it meets it.
struct RequestWaitCase {
    const char* Name;
    const char* Fields;   // of the wait, after "for": "request"
    const char* Request;  // hex, without its CRC
    bool Met;
};

const RequestWaitCase RequestWaitCases[] = {
    {"any_request", "", "11 03 00 00 00 01", true},
    {"its_device", R"(, "device": 17)", "11 03 00 00 00 01", true},
    {"another_device", R"(, "device": 17)", "1E 03 00 00 00 01", false},
    {"a_device_at_its_added_address", R"(, "device": 30)", "1F 03 00 00 00 01", true},
    {"a_device_named_by_its_added_address", R"(, "device": 31)", "1E 03 00 00 00 01", true},
    {"an_address_no_device_answers", R"(, "device": 5)", "05 03 00 00 00 01", true},
    {"a_broadcast", R"(, "device": 0)", "00 06 00 01 00 07", true},
    {"its_function", R"(, "function": 6)", "11 06 00 01 00 07", true},
    {"another_function", R"(, "function": 6)", "11 03 00 01 00 01", false},
    {"a_function_not_served", R"(, "function": 7)", "11 07", true},
    {"address_first_of_the_range", R"(, "address": 10)", "11 03 00 0A 00 04", true},
    {"address_last_of_the_range", R"(, "address": 13)", "11 03 00 0A 00 04", true},
    {"address_just_past_the_range", R"(, "address": 14)", "11 03 00 0A 00 04", false},
    {"address_just_before_the_range", R"(, "address": 9)", "11 03 00 0A 00 04", false},
    {"address_of_a_single_write", R"(, "address": 1)", "11 06 00 01 00 07", true},
    {"address_in_a_write_range_of_23", R"(, "address": 15)", "11 17 00 00 00 01 00 0E 00 02 04 00 01 00 02", true},
    {"address_of_a_request_without_one", R"(, "address": 0)", "11 07", false},
    {"all_three", R"(, "device": 17, "function": 16, "address": 3)", "11 10 00 02 00 02 04 00 01 00 63", true},
    {"all_three_one_wrong", R"(, "device": 17, "function": 16, "address": 4)", "11 10 00 02 00 02 04 00 01 00 63", false},
};

class RequestWaits : public ControlFixture, public ::testing::WithParamInterface<RequestWaitCase> {};

TEST_P(RequestWaits, MeetTheRequestsTheyName)
{
    const RequestWaitCase& row = GetParam();
    Control.Handle(
        1, QStringLiteral(R"({"cmd": "wait", "for": "request"%1, "id": "w"})").arg(QLatin1String(row.Fields)).toUtf8());
    ASSERT_TRUE(Answers.empty()) << Answers[0].Line.constData();
    Master(row.Request);
    if (!row.Met) {
        EXPECT_FALSE(WaitUntil([this] { return !Answers.empty(); }, 20));
        return;
    }
    ASSERT_TRUE(WaitUntil([this] { return !Answers.empty(); }));
    const QJsonObject answer = Parsed(Answers[0].Line);
    EXPECT_EQ(answer.value("ok"), QJsonValue(true));
    EXPECT_EQ(answer.value("id"), QJsonValue("w"));
    const QJsonObject frame = answer.value("frame").toObject();
    EXPECT_EQ(frame.value("seq"), QJsonValue(1));
    EXPECT_EQ(frame.value("dir"), QJsonValue("rx"));
    EXPECT_EQ(frame.value("bytes").toString(), QString::fromLatin1(WithCrc(row.Request).toHex()));
}

INSTANTIATE_TEST_SUITE_P(Table, RequestWaits, ::testing::ValuesIn(RequestWaitCases),
                         [](const ::testing::TestParamInfo<RequestWaitCase>& row) { return std::string(row.param.Name); });

}  // namespace

// "frames" answers what the bus did after a sequence number, as the JSON
// monitor's lines; status gives the last one.
TEST_F(ControlFixture, FramesSinceASequenceNumber)
{
    EXPECT_EQ(Ask(R"({"cmd": "frames"})"), Parsed(R"({"ok": true, "seq": 0, "frames": []})"));
    Master("11 03 00 0A 00 01");
    Master("1E 07");  // exception 01
    EXPECT_EQ(Ask(R"({"cmd": "status"})").value("seq"), QJsonValue(2));
    const QJsonObject all = Ask(R"({"cmd": "frames"})");
    EXPECT_EQ(all.value("seq"), QJsonValue(2));
    const QJsonArray frames = all.value("frames").toArray();
    ASSERT_EQ(frames.size(), 4);
    EXPECT_EQ(frames[0].toObject().value("outcome"), QJsonValue("answered"));
    EXPECT_EQ(frames[1].toObject().value("bytes"), QJsonValue(QString::fromLatin1(WithCrc("11 03 02 04 D2").toHex())));
    EXPECT_EQ(frames[2].toObject().value("exceptionCode"), QJsonValue(1));
    EXPECT_EQ(frames[3].toObject().value("function"), QJsonValue(0x87));
    // A page of one entry holds a frame whole, its reply with it.
    const QJsonObject first = Ask(R"({"cmd": "frames", "since": 0, "max": 1})");
    ASSERT_EQ(first.value("frames").toArray().size(), 2);
    EXPECT_EQ(first.value("frames").toArray()[1].toObject().value("dir"), QJsonValue("tx"));
    EXPECT_EQ(first.value("more"), QJsonValue(true));
    const QJsonObject after = Ask(R"({"cmd": "frames", "since": 1, "max": 1})");
    ASSERT_EQ(after.value("frames").toArray().size(), 2);
    EXPECT_EQ(after.value("frames").toArray()[0].toObject().value("seq"), QJsonValue(2));
    EXPECT_FALSE(after.contains("more"));
    EXPECT_FALSE(after.contains("lost"));

    for (const char* refused :
         {R"({"cmd": "frames", "since": -1})", R"({"cmd": "frames", "max": 0})", R"({"cmd": "frames", "max": 1001})",
          R"({"cmd": "frames", "since": 1.5})", R"({"cmd": "frames", "from": 1})"})
        EXPECT_EQ(Ask(refused).value("ok"), QJsonValue(false)) << refused;
}

// Nothing is recorded until a client asks (status, frames, a wait with
// since); the frames before are counted, and told as lost.
TEST_F(ControlFixture, RecordsFromTheFirstAsk)
{
    for (const char* first :
         {R"({"cmd": "status"})", R"({"cmd": "frames"})", R"({"cmd": "wait", "for": "port", "since": 0})"}) {
        SCOPED_TRACE(first);
        TSlaveBus bus(Clock);
        LoadTwoDevices(bus);
        TControlChannel control(bus);
        control.Answer = [](uint64_t, const QByteArray&) {};
        const QByteArray frame = WithCrc("11 03 00 0A 00 01");
        bus.ProcessRequest(Raw(frame), uint32_t(frame.size()));
        EXPECT_EQ(control.Frames().Size(), 0u);
        // A wait without since, and the other commands, do not start it.
        control.Handle(1, R"({"cmd": "wait", "for": "request", "timeoutMs": 1})");
        control.Handle(1, R"({"cmd": "counters"})");
        bus.ProcessRequest(Raw(frame), uint32_t(frame.size()));
        EXPECT_EQ(control.Frames().Size(), 0u);
        control.Handle(1, first);
        bus.ProcessRequest(Raw(frame), uint32_t(frame.size()));
        EXPECT_EQ(control.Frames().Size(), 2u) << "the request and its reply";
        const TFrameRing::Since found = control.Frames().After(0, 10);
        EXPECT_EQ(found.Lost, 2u);
        ASSERT_EQ(found.Entries.size(), 2u);
        EXPECT_EQ(found.Entries[0]->Sequence(), 3u);
    }
}

// A wait with "since" looks back: what the master did after that sequence
// number answers at once; before it, not.
TEST_F(ControlFixture, SinceAnswersAtOnceWhatCameAfterIt)
{
    ASSERT_EQ(Ask(R"({"cmd": "status"})").value("seq"), QJsonValue(0));
    Answers.clear();
    Master("11 06 00 02 04 D2");  // seq 1: 1234 to register 2
    Master("11 03 00 02 00 01");  // seq 2
    Master("1E 05 00 03 FF 00");  // seq 3: coil 3 of device 30 on

    EXPECT_EQ(
        Ask(R"({"cmd": "wait", "for": "request", "function": 3, "since": 0})").value("frame").toObject().value("seq"),
        QJsonValue(2));
    EXPECT_EQ(Ask(R"({"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 2,
                      "since": 0})"),
              Parsed(R"({"ok": true, "value": 1234})"));
    EXPECT_EQ(Ask(R"({"cmd": "wait", "for": "write", "device": 31, "table": "coils", "address": 3, "since": 2})"),
              Parsed(R"({"ok": true, "value": 1})"));
    EXPECT_EQ(Ask(R"({"cmd": "wait", "for": "requests", "device": 17, "count": 2, "since": 0})"),
              Parsed(R"({"ok": true})"));

    // Not after these numbers: queued, and met by the master's next.
    Control.Handle(1, R"({"cmd": "wait", "for": "request", "function": 3, "since": 2, "id": "r"})");
    Control.Handle(1, R"({"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 2,
                          "since": 1, "id": "w"})");
    Control.Handle(1, R"({"cmd": "wait", "for": "requests", "device": 17, "count": 2, "since": 1, "id": "n"})");
    Control.Handle(1, R"({"cmd": "wait", "for": "write", "device": 17, "table": "coils", "address": 3, "since": 0,
                          "id": "c"})");
    EXPECT_EQ(Answers.size(), 4u) << "only the four answered at once";
    Answers.clear();
    Master("11 10 00 02 00 01 02 00 07");  // seq 4: 7 to register 2, device 17's third request
    ASSERT_TRUE(WaitUntil([this] { return Answers.size() >= 2; }));
    EXPECT_FALSE(WaitUntil([this] { return Answers.size() > 2; }, 20)) << Answers.back().Line.constData();
    EXPECT_EQ(Parsed(Answers[0].Line), Parsed(R"({"ok": true, "value": 7, "id": "w"})"));
    EXPECT_EQ(Parsed(Answers[1].Line), Parsed(R"({"ok": true, "id": "n"})"));
    Master("11 03 00 00 00 01");  // seq 5
    ASSERT_TRUE(WaitUntil([this] { return Answers.size() >= 3; }));
    EXPECT_EQ(Parsed(Answers[2].Line).value("frame").toObject().value("seq"), QJsonValue(5));
}

// A write that the device refused, or that "no reply" withheld the reply
// of, looks back as it was: the refused one wrote nothing.
TEST_F(ControlFixture, SinceTakesOnlyWritesCarriedOut)
{
    Ask(R"({"cmd": "status"})");
    ASSERT_EQ(Ask(R"({"cmd": "faults", "device": 17, "faults": {"exception": {"on": true, "code": 4}},
                      "forRequests": 1})"),
              Parsed(R"({"ok": true})"));
    Master("11 06 00 02 00 05");  // exception 04: not carried out
    ASSERT_EQ(Ask(R"({"cmd": "faults", "device": 17, "faults": {"noReply": {"on": true}}, "forRequests": 1})"),
              Parsed(R"({"ok": true})"));
    Master("11 06 00 03 00 06");  // carried out, no reply
    Answers.clear();
    Control.Handle(1, R"({"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 2,
                          "since": 0})");
    EXPECT_TRUE(Answers.empty());
    EXPECT_EQ(Ask(R"({"cmd": "wait", "for": "write", "device": 17, "table": "holdingRegisters", "address": 3,
                      "since": 0})"),
              Parsed(R"({"ok": true, "value": 6})"));
}

// status gives the last frame's sequence number, each device's fault seed
// and the program's version.
TEST_F(ControlFixture, StatusGivesTheRunsFields)
{
    QJsonObject status = Ask(R"({"cmd": "status"})");
    EXPECT_EQ(status.value("seq"), QJsonValue(0));
    EXPECT_EQ(status.value("version"), QJsonValue(QString::fromLatin1(ProgramVersion())));
    EXPECT_FALSE(status.value("version").toString().isEmpty());
    const QJsonObject seeds = status.value("faultSeeds").toObject();
    EXPECT_EQ(seeds.keys(), (QStringList{"17", "30"}));
    EXPECT_EQ(seeds.value("17").toInteger(), qint64(Bus.DeviceAt(17)->FaultSeed()));
    EXPECT_EQ(seeds.value("30").toInteger(), qint64(Bus.DeviceAt(30)->FaultSeed()));
    ASSERT_EQ(Ask(R"({"cmd": "faults", "device": 30, "faults": {"seed": 4294967295}})"), Parsed(R"({"ok": true})"));
    Master("11 03 00 00 00 01");
    Master("05 03 00 00 00 01");  // for no device: still a frame cut
    status = Ask(R"({"cmd": "status"})");
    EXPECT_EQ(status.value("seq"), QJsonValue(2));
    EXPECT_EQ(status.value("faultSeeds").toObject().value("30").toInteger(), 4294967295);
}
