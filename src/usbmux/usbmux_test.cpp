/*
 * Tests the usbmux client from the byte layout up to complete listings. The codec, parser, product
 * and JSON tests work in memory, partly on a stored real reply kept both framed and as bare XML.
 * The listing tests then send such replies through a fake service over real sockets, once for each
 * transport of the host, and check what comes back and what was sent. Error texts are compared
 * whole, prefix and cause together, so a changed message in the client has to be changed here too.
 * The timing tests allow wide margins around the client's limits, and the real-daemon test skips
 * itself when no daemon is ready.
 */
#include "usbmux/usbmux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "os/temp_dir.h"
#include "reader/plist_reader.h"
#include "tests/support/fake_usbmux.h"
#include "tests/support/test_paths.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeUsbmuxEntry;
using test::FakeUsbmuxScript;
using test::FakeUsbmuxServer;
using test::UsbmuxDeviceListXml;
using test::UsbmuxFrame;
using test::UsbmuxHeader;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, not an error, so a missing fixture shows up
// as a failed size or parse check in the caller.
std::string readFixture(const std::string& name) {
  // Binary mode keeps the bytes as stored; newline translation on Windows would change the framed
  // reply and its length.
  std::ifstream in(test::SourcePath("tests/fixtures/" + name),
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The device of the real reply fixture.
UsbmuxDevice fixtureDevice() {
  // The hint follows from the product id: 4776 is 0x12A8, an iPhone row of the table.
  return {1,     "63c3d055c4f83e960e5980fa68be0fbf7d4ba74c",
          4776,  "iPhone (Normal USB Mode)",
          "USB", 339881984};
}

// The body is inserted as it stands, so callers pass ready XML. The trailing newline is harmless
// because the parser trims the payload first.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
         body + "</plist>\n";
}

// A reply whose DeviceList holds the given entry dictionaries.
std::string deviceList(const std::string& entries) {
  // An empty argument gives a valid reply with an empty list, which is different from a reply
  // without the key.
  return plist("<dict><key>DeviceList</key><array>" + entries +
               "</array></dict>");
}

// Fixes the request byte by byte in effect: total size, line layout and parsed content, and then
// the packet built around it.
TEST(UsbmuxCodecTest, ListDevicesRequestIsTheFixedDocument) {
  std::string_view doc = UsbmuxListDevicesRequest();
  EXPECT_EQ(doc.size(), 410u);
  std::vector<std::string> lines;
  std::stringstream in{std::string(doc)};
  // Splitting at newlines gives 14 lines: the declaration, the DOCTYPE, two opening tags, four key
  // and value pairs on eight lines, and two closing tags. The last line is still delivered
  // although no newline ends it.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 14u);
  // A newline at the end would look the same when printed, but would change the 410 bytes and the
  // packet length.
  EXPECT_NE(doc.back(), '\n');
  EXPECT_EQ(lines[1],
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">");
  EXPECT_EQ(lines[1].size(), 102u);
  for (size_t i = 0; i < lines.size(); ++i) {
    bool indented = i >= 4 && i <= 11;
    EXPECT_EQ(lines[i].rfind("\t", 0) == 0, indented) << "line " << i + 1;
    // On an indented line the search starts at position 1, past the allowed tab, so a second tab
    // anywhere is found.
    EXPECT_EQ(lines[i].find('\t', indented ? 1 : 0), std::string::npos)
        << "line " << i + 1;
  }

  Result<AnyMap> parsed = ParsePlistBytes(doc);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // The version is spelled out here. A change to another five-character version passes the size
  // check in the client but fails this comparison.
  AnyMap expected{{"ClientVersionString", "velmora-pc-1.0.0"},
                  {"MessageType", "ListDevices"},
                  {"ProgName", "velmora-pc"},
                  {"kLibUSBMuxVersion", int64_t{3}}};
  EXPECT_EQ(AnyValue(*parsed), AnyValue(expected));

  Result<std::string> packet = EncodeUsbmuxPacket(1, doc);
  ASSERT_TRUE(packet.ok());
  // 410 bytes of request plus the 16-byte header.
  ASSERT_EQ(packet->size(), 426u);
  // The length 426 is 0x1AA, sent low byte first as AA 01 00 00; then come version 1, type 8 and
  // tag 1. The explicit count of 16 is needed because the literal contains zero bytes, and without
  // it the string would end after the second byte.
  EXPECT_EQ(
      packet->substr(0, 16),
      std::string(
          "\xAA\x01\x00\x00\x01\x00\x00\x00\x08\x00\x00\x00\x01\x00\x00\x00",
          16));
  EXPECT_EQ(packet->substr(16), doc);
}

TEST(UsbmuxCodecTest, EncoderRefusesEmptyAndOversizedPayloads) {
  struct Case {
    size_t payload_size;
    std::string error;  // "" when the packet is built
  };
  // The ceiling counts the header: 4194288 + 16 is exactly 4194304 and is accepted, while one byte
  // more gives 4194305 and is refused. The message names that total, not the payload size.
  const Case cases[] = {
      {1, ""},
      {4194288, ""},
      {0, "usbmux payload rỗng"},
      {4194289, "kích thước gói usbmux vượt ngưỡng cho phép: 4194305 byte"},
  };
  for (const Case& c : cases) {
    std::string payload(c.payload_size, 'p');
    // The tag's four bytes differ and have their top bits set, so a byte that is sign-extended or
    // misplaced on reading shows up in the round trip.
    Result<std::string> packet = EncodeUsbmuxPacket(0xDEADBEEF, payload);
    if (!c.error.empty()) {
      ASSERT_FALSE(packet.ok()) << c.payload_size;
      EXPECT_EQ(packet.error().message(), c.error) << c.payload_size;
      continue;
    }
    ASSERT_TRUE(packet.ok())
        << c.payload_size << ": " << packet.error().message();
    EXPECT_EQ(packet->size(), c.payload_size + 16) << c.payload_size;
    // Decoding the packet just built checks both directions against each other; the exact bytes
    // are fixed in the request test.
    MemoryByteStream stream(*packet);
    UsbmuxDecodeResult decoded = DecodeUsbmuxPacket(stream);
    ASSERT_TRUE(decoded.ok()) << c.payload_size;
    EXPECT_EQ(decoded.packet.Length, c.payload_size + 16) << c.payload_size;
    EXPECT_EQ(decoded.packet.Version, 1u) << c.payload_size;
    EXPECT_EQ(decoded.packet.MessageType, 8u) << c.payload_size;
    EXPECT_EQ(decoded.packet.Tag, 0xDEADBEEFu) << c.payload_size;
    // Compared inside EXPECT_TRUE so that a failure does not print two payloads of up to 4 MiB.
    EXPECT_TRUE(decoded.packet.Payload == payload) << c.payload_size;
  }
}

// The announced length and the bytes really sent are set separately, so a row can lie about its
// size.
TEST(UsbmuxCodecTest, DecoderChecksTheAnnouncedLength) {
  struct Case {
    const char* name;
    uint32_t length;
    size_t payload_sent;
    std::string error;  // "" when the packet decodes
  };
  // The decoder subtracts 16 in unsigned arithmetic. A length of 15 wraps to 4294967295 and 0
  // wraps to 4294967280, both above the 4194288 limit, so one comparison refuses too short and too
  // long alike. A length of 783 leaves 767 payload bytes: "EOF" means none of them arrived,
  // "unexpected EOF" that some did.
  const Case cases[] = {
      {"length 15", 15, 100, "độ dài gói usbmux không hợp lệ: 15"},
      {"length 0", 0, 100, "độ dài gói usbmux không hợp lệ: 0"},
      {"length 16: empty payload", 16, 0, ""},
      {"length 4194304", 4194304, 4194288, ""},
      {"length 4194305", 4194305, 4194289,
       "độ dài gói usbmux không hợp lệ: 4194305"},
      {"length 0xFFFFFFFF", 0xFFFFFFFF, 10,
       "độ dài gói usbmux không hợp lệ: 4294967295"},
      {"payload cut short", 783, 100,
       "không đọc đủ payload usbmux (767 byte): unexpected EOF"},
      {"payload missing", 783, 0,
       "không đọc đủ payload usbmux (767 byte): EOF"},
  };
  for (const Case& c : cases) {
    // Version 7, type 9 and tag 42 are not what the client sends. They must come back unchanged,
    // since the decoder does not check them, and being distinct they reveal swapped fields.
    std::string bytes =
        UsbmuxHeader(c.length, 7, 9, 42) + std::string(c.payload_sent, 'x');
    MemoryByteStream stream(bytes);
    UsbmuxDecodeResult decoded = DecodeUsbmuxPacket(stream);
    // The header fields come back beside a length or payload error.
    EXPECT_EQ(decoded.packet.Length, c.length) << c.name;
    EXPECT_EQ(decoded.packet.Version, 7u) << c.name;
    EXPECT_EQ(decoded.packet.MessageType, 9u) << c.name;
    EXPECT_EQ(decoded.packet.Tag, 42u) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.ok())
          << c.name << ": " << decoded.status.error().message();
      EXPECT_EQ(decoded.packet.Payload.size(), c.payload_sent) << c.name;
      // The decoder takes exactly the announced bytes and leaves nothing behind.
      EXPECT_TRUE(stream.rest().empty()) << c.name;
    } else {
      ASSERT_FALSE(decoded.ok()) << c.name;
      EXPECT_EQ(decoded.status.error().message(), c.error) << c.name;
      // The bytes that did arrive are not handed out: the payload is stored in the packet only
      // after it has been read in full.
      EXPECT_TRUE(decoded.packet.Payload.empty()) << c.name;
    }
  }
}

TEST(UsbmuxCodecTest, DecoderReadsTheRealReplyAndRefusesEveryCutOfIt) {
  std::string framed =
      readFixture("usbmuxd-ListDevices-reply-framed-appium.bin");
  std::string payload =
      readFixture("usbmuxd-ListDevices-reply-appium.plist.xml");
  // Besides the size, this catches a fixture that could not be read, which would make the loop
  // below run zero times.
  ASSERT_EQ(framed.size(), 783u);
  {
    MemoryByteStream stream(framed);
    UsbmuxDecodeResult decoded = DecodeUsbmuxPacket(stream);
    ASSERT_TRUE(decoded.ok()) << decoded.status.error().message();
    EXPECT_EQ(decoded.packet.Length, 783u);
    EXPECT_EQ(decoded.packet.Version, 1u);
    EXPECT_EQ(decoded.packet.MessageType, 8u);
    // The real reply carries tag 0, although the client sends 1. A listing accepts it because the
    // tag is not compared.
    EXPECT_EQ(decoded.packet.Tag, 0u);
    EXPECT_EQ(decoded.packet.Payload, payload);
  }
  // Tries each proper prefix, from 0 to 782 bytes, so that no point of interruption passes for a
  // complete packet.
  for (size_t cut = 0; cut < framed.size(); ++cut) {
    std::string part = framed.substr(0, cut);
    MemoryByteStream stream(part);
    UsbmuxDecodeResult decoded = DecodeUsbmuxPacket(stream);
    ASSERT_FALSE(decoded.ok()) << "cut at " << cut;
    std::string expected;
    // Below 16 bytes the header read fails before any field is set, so the fields keep their
    // zeros. From 16 on the header is complete and its length is reported beside the error.
    if (cut < 16) {
      expected = std::string("không đọc được header usbmux: ") +
                 (cut == 0 ? "EOF" : "unexpected EOF");
      EXPECT_EQ(decoded.packet.Length, 0u) << "cut at " << cut;
      EXPECT_EQ(decoded.packet.Version, 0u) << "cut at " << cut;
      EXPECT_EQ(decoded.packet.MessageType, 0u) << "cut at " << cut;
      EXPECT_EQ(decoded.packet.Tag, 0u) << "cut at " << cut;
    } else {
      // At a cut of 16 the header is whole and the payload has not begun, which reads as a plain
      // end; one byte later the end falls inside the payload.
      expected = std::string("không đọc đủ payload usbmux (767 byte): ") +
                 (cut == 16 ? "EOF" : "unexpected EOF");
      EXPECT_EQ(decoded.packet.Length, 783u) << "cut at " << cut;
    }
    EXPECT_EQ(decoded.status.error().message(), expected) << "cut at " << cut;
    // Wrapping has to keep the original stream error reachable, not just its text.
    ASSERT_NE(decoded.status.error().cause(), nullptr) << "cut at " << cut;
  }
}

TEST(UsbmuxParseTest, ReadsTheRealReply) {
  std::string payload =
      readFixture("usbmuxd-ListDevices-reply-appium.plist.xml");
  Result<std::vector<UsbmuxDevice>> devices = ParseUsbmuxDeviceList(payload);
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  EXPECT_EQ(*devices, std::vector<UsbmuxDevice>{fixtureDevice()});
}

TEST(UsbmuxParseTest, BlankAndUnreadablePayloadsFail) {
  // The last blank is a no-break space in UTF-8 (C2 A0) and a newline, so trimming must know more
  // than ASCII white space. Blank input gets its own message and never reaches the plist parser.
  for (std::string blank :
       {std::string(), std::string(" \n\t\r "), std::string("\xC2\xA0\n", 3)}) {
    Result<std::vector<UsbmuxDevice>> r = ParseUsbmuxDeviceList(blank);
    ASSERT_FALSE(r.ok()) << "[" << blank << "]";
    EXPECT_EQ(r.error().message(), "dữ liệu phản hồi usbmuxd rỗng")
        << "[" << blank << "]";
  }
  std::string payload =
      readFixture("usbmuxd-ListDevices-reply-appium.plist.xml");
  // The third input is the real reply cut in half: well-formed up to the cut, then missing its
  // closing tags.
  for (std::string bad : {std::string("<plist><dict>"), std::string("garbage"),
                          payload.substr(0, payload.size() / 2)}) {
    Result<std::vector<UsbmuxDevice>> r = ParseUsbmuxDeviceList(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The parser's wording is left open: it must be non-empty and appear unchanged after the
    // client's prefix.
    const Error* cause = r.error().cause();
    ASSERT_NE(cause, nullptr) << bad;
    EXPECT_FALSE(cause->message().empty()) << bad;
    EXPECT_EQ(r.error().message(),
              "lỗi giải mã plist từ usbmuxd: " + cause->message())
        << bad;
  }
}

// Each row changes one thing in an otherwise acceptable entry and expects either the record or its
// silent removal. A message type or connection that is absent or empty counts as acceptable;
// another value drops the entry.
TEST(UsbmuxParseTest, EntriesAreFilteredAndReadAsTheServiceWritesThem) {
  // Appended to the properties of each entry built below, so a kept entry has product 4776 and
  // location 5 as in the base record.
  const std::string props_tail =
      "<key>ProductID</key><integer>4776</integer>"
      "<key>LocationID</key><integer>5</integer>";
  // Puts the first argument at entry level and the second inside "Properties". The two places are
  // kept apart because the parser prefers one or the other depending on the key.
  auto entry = [&](const std::string& outer, const std::string& props) {
    return "<dict>" + outer + "<key>Properties</key><dict>" + props +
           props_tail + "</dict></dict>";
  };
  // The identifier is the first non-blank one of the properties' serial, the properties' UDID and
  // the entry's own serial. It is trimmed, so " U-1 " becomes "U-1", and a serial of two spaces
  // gives way to the UDID. With none of them the entry is dropped.
  const std::string serial = "<key>SerialNumber</key><string>SN1</string>";
  // Matched without regard to case or surrounding spaces, so " ATTACHED " is kept while "Detached"
  // and "Paired" are not.
  const std::string attached =
      "<key>MessageType</key><string>Attached</string>";
  // The entry's DeviceID goes before the properties' one by presence, not by value: 0 in the entry
  // beats 9 in the properties. When both are missing the id is 0 and the device is still listed,
  // and the text "12" is read as 12.
  const std::string id7 = "<key>DeviceID</key><integer>7</integer>";
  UsbmuxDevice base{7, "SN1", 4776, "iPhone (Normal USB Mode)", "USB", 5};
  // Copies the base record and replaces the number and identifier, the two fields in which kept
  // entries differ between rows.
  auto with = [&](int64_t id, std::string udid) {
    UsbmuxDevice d = base;
    d.DeviceID = id;
    d.UDID = std::move(udid);
    return d;
  };
  struct Case {
    const char* name;
    std::string payload;
    std::vector<UsbmuxDevice> expected;
  };
  // The first rows are readable property lists without a usable "DeviceList"; they mean no
  // devices, not an error, even when the root is an array. Where "Properties" is missing or not a
  // dictionary, the entry's own keys are read instead, and the connection filter still applies to
  // them.
  const std::vector<Case> cases = {
      {"no DeviceList", plist("<dict><key>Other</key><array/></dict>"), {}},
      {"DeviceList is a dict",
       plist("<dict><key>DeviceList</key><dict/></dict>"),
       {}},
      {"DeviceList is text",
       plist("<dict><key>DeviceList</key><string>x</string></dict>"),
       {}},
      {"root is not a dict", plist("<array><dict/></array>"), {}},
      {"empty list", deviceList(""), {}},
      {"message type Detached",
       deviceList(entry(id7 + "<key>MessageType</key><string>Detached</string>",
                        serial)),
       {}},
      {"message type Paired",
       deviceList(entry(id7 + "<key>MessageType</key><string>Paired</string>",
                        serial)),
       {}},
      {"message type attached (lower case)",
       deviceList(entry(id7 + "<key>MessageType</key><string>attached</string>",
                        serial)),
       {base}},
      {"message type ATTACHED",
       deviceList(entry(
           id7 + "<key>MessageType</key><string> ATTACHED </string>", serial)),
       {base}},
      {"no message type", deviceList(entry(id7, serial)), {base}},
      {"connection Network",
       deviceList(
           entry(id7 + attached,
                 serial + "<key>ConnectionType</key><string>Network</string>")),
       {}},
      {"connection USB2",
       deviceList(
           entry(id7 + attached,
                 serial + "<key>ConnectionType</key><string>USB2</string>")),
       {}},
      {"connection usb between spaces",
       deviceList(entry(
           id7 + attached,
           serial + "<key>ConnectionType</key><string>  usb \t</string>")),
       {base}},
      {"connection empty",
       deviceList(entry(id7 + attached,
                        serial + "<key>ConnectionType</key><string></string>")),
       {base}},
      {"UDID when no serial",
       deviceList(
           entry(id7 + attached, "<key>UDID</key><string> U-1 </string>")),
       {with(7, "U-1")}},
      {"blank serial gives way to UDID",
       deviceList(entry(id7 + attached,
                        "<key>SerialNumber</key><string>  </string>"
                        "<key>UDID</key><string>U-2</string>")),
       {with(7, "U-2")}},
      {"entry-level serial last",
       deviceList(entry(
           id7 + attached + "<key>SerialNumber</key><string>E-3</string>", "")),
       {with(7, "E-3")}},
      {"no identifier at all", deviceList(entry(id7 + attached, "")), {}},
      {"entry DeviceID 0 wins over properties'",
       deviceList(entry("<key>DeviceID</key><integer>0</integer>" + attached,
                        serial + "<key>DeviceID</key><integer>9</integer>")),
       {with(0, "SN1")}},
      {"properties' DeviceID when the entry has none",
       deviceList(
           entry(attached, serial + "<key>DeviceID</key><integer>9</integer>")),
       {with(9, "SN1")}},
      {"no DeviceID anywhere",
       deviceList(entry(attached, serial)),
       {with(0, "SN1")}},
      {"DeviceID as decimal text",
       deviceList(
           entry("<key>DeviceID</key><string>12</string>" + attached, serial)),
       {with(12, "SN1")}},
      {"no Properties: the entry's own keys",
       deviceList("<dict>" + id7 + serial + props_tail +
                  "<key>ConnectionType</key><string>USB</string></dict>"),
       {base}},
      {"no Properties: a network entry",
       deviceList("<dict>" + id7 + serial +
                  "<key>ConnectionType</key><string>Network</string></dict>"),
       {}},
      {"Properties not a dict: the entry's own keys",
       deviceList("<dict>" + id7 + serial + props_tail +
                  "<key>Properties</key><string>x</string></dict>"),
       {base}},
      {"non-dict elements skipped",
       deviceList("<string>x</string><integer>1</integer><array/>" +
                  entry(id7 + attached, serial)),
       {base}},
  };
  for (const Case& c : cases) {
    Result<std::vector<UsbmuxDevice>> r = ParseUsbmuxDeviceList(c.payload);
    // No row expects an error: an entry that does not fit costs only itself, as the last row shows
    // with three stray elements before a good entry.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(UsbmuxParseTest, SeveralDevicesKeepTheirOrderAndWifiEntriesAreLeftOut) {
  // Entries 4 (Network) and 6 (Detached) drop out, leaving 3, 5 and 8 in reply order. Entry 8 has
  // an unknown product id, which affects its hint but not whether it is listed.
  std::vector<FakeUsbmuxEntry> entries = {
      {3, "AAA", 4776, 1}, {4, "WIFI-1", 4776, 0, "Network"},
      {5, "BBB", 4779, 2}, {6, "CCC", 4647, 0, "USB", "Detached"},
      {8, "DDD", 1, 3},
  };
  Result<std::vector<UsbmuxDevice>> r =
      ParseUsbmuxDeviceList(UsbmuxDeviceListXml(entries));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<UsbmuxDevice> expected = {
      {3, "AAA", 4776, "iPhone (Normal USB Mode)", "USB", 1},
      {5, "BBB", 4779, "iPad (Normal USB Mode)", "USB", 2},
      {8, "DDD", 1, "iPhone / iOS Device (0x0001)", "USB", 3},
  };
  EXPECT_EQ(*r, expected);
}

TEST(UsbmuxProductTest, ModelHintsFollowTheProductTable) {
  struct Case {
    int64_t id;
    const char* hint;
  };
  // The ids are decimal here and hexadecimal in the table: 4647 is 0x1227, 4737 is 0x1281, 4776 is
  // 0x12A8. The table holds single values, not ranges, so 4769 (0x12A1) gets the generic text
  // although both its neighbours are known. That text pads to four digits, giving 0x0001 for 1,
  // but does not cut longer ids such as 0x12345. Zero and negative ids show no number.
  const Case cases[] = {
      {4647, "Apple Mobile Device (DFU Mode)"},
      {4737, "Apple Mobile Device (Recovery Mode)"},
      {4752, "iPhone (Normal USB Mode)"},
      {4754, "iPhone (Normal USB Mode)"},
      {4756, "iPhone (Normal USB Mode)"},
      {4759, "iPhone (Normal USB Mode)"},
      {4764, "iPhone (Normal USB Mode)"},
      {4768, "iPhone (Normal USB Mode)"},
      {4776, "iPhone (Normal USB Mode)"},
      {4762, "iPad (Normal USB Mode)"},
      {4767, "iPad (Normal USB Mode)"},
      {4770, "iPad (Normal USB Mode)"},
      {4771, "iPad (Normal USB Mode)"},
      {4772, "iPad (Normal USB Mode)"},
      {4774, "iPad (Normal USB Mode)"},
      {4777, "iPad (Normal USB Mode)"},
      {4779, "iPad (Normal USB Mode)"},
      {0, "iPhone / iOS Device"},
      {-1, "iPhone / iOS Device"},
      {INT64_MIN, "iPhone / iOS Device"},
      {4769, "iPhone / iOS Device (0x12a1)"},
      {74565, "iPhone / iOS Device (0x12345)"},
      {1, "iPhone / iOS Device (0x0001)"},
      {4753, "iPhone / iOS Device (0x1291)"},
      {INT64_MAX, "iPhone / iOS Device (0x7fffffffffffffff)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookupAppleUSBProduct(c.id), c.hint) << c.id;
  }
}

TEST(UsbmuxJsonTest, DeviceKeysInOrderAndLocationLeftOutWhenZero) {
  UsbmuxDevice device = fixtureDevice();
  // Compared as text, because the order of the keys is part of what is promised.
  EXPECT_EQ(
      EncodeJson(device),
      "{\"deviceId\":1,\"udid\":\"63c3d055c4f83e960e5980fa68be0fbf7d4ba74c\","
      "\"productId\":4776,\"modelHint\":\"iPhone (Normal USB Mode)\","
      "\"connectionType\":\"USB\",\"locationId\":339881984}");
  // Zero stands for an unknown location, and the key disappears altogether instead of being
  // written as 0.
  device.LocationID = 0;
  EXPECT_EQ(
      EncodeJson(device),
      "{\"deviceId\":1,\"udid\":\"63c3d055c4f83e960e5980fa68be0fbf7d4ba74c\","
      "\"productId\":4776,\"modelHint\":\"iPhone (Normal USB Mode)\","
      "\"connectionType\":\"USB\"}");
}

TEST(UsbmuxEndpointTest, ConfiguredPairOnlyWhenBothPartsAreGiven) {
  // Written out here instead of taken from the function, so a change to the default address fails
  // the test.
  UsbmuxEndpoint host_default =
      HostIsWindows() ? UsbmuxEndpoint{"tcp", "127.0.0.1:27015"}
                      : UsbmuxEndpoint{"unix", "/var/run/usbmuxd"};
  EXPECT_EQ(DefaultUsbmuxEndpoint(), host_default);
  struct Case {
    const char* network;
    const char* address;
    UsbmuxEndpoint expected;
  };
  // One empty part makes the other one void too: "tcp" without an address, or an address without a
  // network, gives the complete host default.
  const Case cases[] = {
      {"", "", host_default},
      {"tcp", "", host_default},
      {"", "127.0.0.1:27016", host_default},
      {"tcp", "127.0.0.1:27016", {"tcp", "127.0.0.1:27016"}},
      {"unix", "/tmp/other", {"unix", "/tmp/other"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseUsbmuxEndpoint(c.network, c.address), c.expected)
        << "[" << c.network << "] [" << c.address << "]";
  }
}

// Listings against the fake service, on every transport of the host.
class UsbmuxListingTest
    : public ::testing::TestWithParam<FakeUsbmuxServer::Transport> {};

// Runs each TEST_P below once for each transport the host offers. The last argument supplies the
// name suffix, which must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Transports, UsbmuxListingTest,
                         ::testing::ValuesIn(test::LocalTransports()),
                         [](const auto& info) {
                           return info.param ==
                                          FakeUsbmuxServer::Transport::kUnix
                                      ? "Unix"
                                      : "Tcp";
                         });

// Sends the reply shapes of the codec and parser tests through a socket, to show that a listing
// passes on their results and error texts without adding to them.
TEST_P(UsbmuxListingTest, RepliesBecomeDevicesOrErrors) {
  std::string framed =
      readFixture("usbmuxd-ListDevices-reply-framed-appium.bin");
  std::vector<FakeUsbmuxEntry> several = {{1, "AAA", 4776, 10},
                                          {2, "WIFI", 4776, 0, "Network"},
                                          {3, "BBB", 4647, 0}};
  struct Case {
    const char* name;
    std::string reply;
    std::vector<UsbmuxDevice> expected;
    std::string error;  // "" for success
  };
  // Cutting the framed reply at 100 bytes leaves the header and 84 of the 767 payload bytes;
  // cutting it at 9 ends inside the header. A bare header announcing 16 decodes well, so that
  // row's error comes from the parser.
  const std::vector<Case> cases = {
      {"real reply", framed, {fixtureDevice()}, ""},
      {"several devices and a Wi-Fi entry",
       UsbmuxFrame(UsbmuxDeviceListXml(several)),
       {{1, "AAA", 4776, "iPhone (Normal USB Mode)", "USB", 10},
        {3, "BBB", 4647, "Apple Mobile Device (DFU Mode)", "USB", 0}},
       ""},
      {"no devices", UsbmuxFrame(UsbmuxDeviceListXml({})), {}, ""},
      {"no DeviceList", UsbmuxFrame(plist("<dict/>")), {}, ""},
      {"header announcing 0xFFFFFFFF",
       UsbmuxHeader(0xFFFFFFFF) + "xyz",
       {},
       "độ dài gói usbmux không hợp lệ: 4294967295"},
      {"payload cut short",
       framed.substr(0, 100),
       {},
       "không đọc đủ payload usbmux (767 byte): unexpected EOF"},
      {"closed without a reply", "", {}, "không đọc được header usbmux: EOF"},
      {"half a header",
       framed.substr(0, 9),
       {},
       "không đọc được header usbmux: unexpected EOF"},
      {"empty payload", UsbmuxHeader(16), {}, "dữ liệu phản hồi usbmuxd rỗng"},
  };
  for (const Case& c : cases) {
    // A new server for each row, so the request count below starts from nothing.
    FakeUsbmuxServer server(GetParam(), FakeUsbmuxScript::Reply(c.reply));
    ASSERT_TRUE(server.ok()) << server.error();
    // The background context sets no limit of its own, which leaves the listing's built-in ones in
    // charge.
    Result<std::vector<UsbmuxDevice>> r = ListUsbmuxDevicesFromAddr(
        Context::Background(), server.network(), server.address());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.expected) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // Every listing sends exactly the one ListDevices packet, tag 1.
    std::vector<std::string> requests = server.Requests();
    // Checked for the failing rows too: a bad reply does not lead to a second attempt.
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0], *EncodeUsbmuxPacket(1, UsbmuxListDevicesRequest()))
        << c.name;
  }
}

// The deadline is set once after connecting and not renewed, so a service that keeps sending a
// little cannot hold the caller.
TEST_P(UsbmuxListingTest, OneDeadlineBoundsTheWholeExchange) {
  std::string framed =
      readFixture("usbmuxd-ListDevices-reply-framed-appium.bin");
  // The prefix tells which of the two reads the deadline interrupted.
  const std::string header_late = "không đọc được header usbmux: ";
  const std::string payload_late = "không đọc đủ payload usbmux (767 byte): ";
  struct Case {
    const char* name;
    FakeUsbmuxScript script;
    std::string error;  // before "read NETWORK ADDRESS: i/o timeout"
  };
  // In the dripping row about 6 of the 16 header bytes have arrived when the 2.5 s are over. In
  // the last row the payload is due 3 s after the start, half a second too late.
  const Case cases[] = {
      {"never answers", FakeUsbmuxScript::Silent(), header_late},
      // A byte every 400 ms keeps any per-read limit happy; the whole header
      // would take 6.4 s.
      {"drips a byte every 400 ms", FakeUsbmuxScript::Drip(framed, 400ms),
       header_late},
      {"header at once, then part of the payload and silence",
       FakeUsbmuxScript::Steps({{0ms, framed.substr(0, 100)}}), payload_late},
      // Each read on its own would finish within 2.5 s of its start; the
      // payload read does not finish within 2.5 s of the connection.
      {"header after 2 s, payload 1 s later",
       FakeUsbmuxScript::Steps(
           {{2000ms, framed.substr(0, 16)}, {1000ms, framed.substr(16)}}),
       payload_late},
  };
  for (const Case& c : cases) {
    FakeUsbmuxServer server(GetParam(), c.script);
    ASSERT_TRUE(server.ok()) << server.error();
    // Taken before connecting, so the measured time covers the connection as well as the exchange.
    auto start = Clock::now();
    Result<std::vector<UsbmuxDevice>> r = ListUsbmuxDevicesFromAddr(
        Context::Background(), server.network(), server.address());
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error + "read " + server.network() + " " +
                                       server.address() + ": i/o timeout")
        << c.name;
    // The limit is 2.5 s; the lower bound rules out giving up at once. The upper bound stays under
    // the 6.4 s that the dripped header would need, so waiting for it to finish would fail as
    // well.
    EXPECT_GE(elapsed, 2s) << c.name;
    EXPECT_LT(elapsed, 6s) << c.name;
  }
}

TEST_P(UsbmuxListingTest, ListingsRunSideBySide) {
  std::vector<FakeUsbmuxEntry> two = {{1, "AAA", 4776, 10},
                                      {2, "BBB", 4779, 11}};
  FakeUsbmuxServer server(
      GetParam(),
      FakeUsbmuxScript::Reply(UsbmuxFrame(UsbmuxDeviceListXml(two))));
  ASSERT_TRUE(server.ok()) << server.error();
  constexpr int kListings = 8;
  // The vector has its full size before the threads start, so each writes its own element without
  // a lock. The value 99 tells a thread that never stored a result from a failed listing (0) and a
  // good one (2).
  std::vector<size_t> counts(kListings, 99);
  std::vector<std::thread> threads;
  for (int i = 0; i < kListings; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables end.
    threads.emplace_back([&, i] {
      auto r = ListUsbmuxDevicesFromAddr(Context::Background(),
                                         server.network(), server.address());
      counts[i] = r.ok() ? r->size() : 0;
    });
  }
  // Joining comes before reading the counts; otherwise the comparison would race with the writers.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counts, std::vector<size_t>(kListings, 2));
  // Each listing opened its own connection, which is why they need no locking among themselves.
  EXPECT_EQ(server.Connections(), kListings);
}

TEST(UsbmuxListingFailureTest, ConnectionErrorsComeBackUnchanged) {
  Result<TempDir> dir = TempDir::Create("velmora-usbmux-test-*");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  // The directory is new and empty, so the path is sure to name no socket.
  std::string missing = dir->path() + "/usbmuxd";
  Result<std::vector<UsbmuxDevice>> r =
      ListUsbmuxDevicesFromAddr(Context::Background(), "unix", missing);
  ASSERT_FALSE(r.ok());
  // The dial error stands alone, without a prefix from the listing, unlike failures to send or
  // read.
  EXPECT_EQ(r.error().message(),
            "dial unix " + missing + ": No such file or directory");
}

TEST(UsbmuxListingFailureTest, EndedContextNeverConnects) {
  for (FakeUsbmuxServer::Transport transport : test::LocalTransports()) {
    // The server is up and would accept, so only the ended context can explain the failure.
    FakeUsbmuxServer server(transport, FakeUsbmuxScript::Reply(""));
    ASSERT_TRUE(server.ok()) << server.error();
    Context ended = Context::Background().WithCancel();
    ended.Cancel();
    Result<std::vector<UsbmuxDevice>> r =
        ListUsbmuxDevicesFromAddr(ended, server.network(), server.address());
    ASSERT_FALSE(r.ok()) << server.network();
    EXPECT_EQ(r.error().message(), "dial " + server.network() + " " +
                                       server.address() + ": context canceled");
    // The context must be looked at before connecting; a check made afterwards would give the same
    // message but leave a connection counted here.
    EXPECT_EQ(server.Connections(), 0) << server.network();
  }
}

TEST(UsbmuxListingFailureTest,
     ConnectGivesUpAtItsLimitOrWithTheCallersContext) {
  Result<TempDir> dir = TempDir::Create("velmora-usbmux-test-*");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  std::string path = dir->path() + "/usbmuxd";
  // A connection to this path has to stay pending, neither accepted nor refused, for the limits
  // below to be what ends it. It is declared after the directory and therefore destroyed first,
  // while its path still exists.
  test::FullUnixQueue queue(path);
  ASSERT_TRUE(queue.ok());
  struct Case {
    const char* name;
    std::optional<Clock::duration> ctx_timeout;  // counted from the call
    std::string reason;
  };
  // Whichever limit comes first names the reason: the built-in 1.5 s gives "i/o timeout", while a
  // context of 300 ms gives its own text.
  const Case cases[] = {
      {"1.5 s limit", std::nullopt, "i/o timeout"},
      {"the caller's context ends first", 300ms, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    auto start = Clock::now();
    // Created inside the loop, after the clock is read, so a timeout starts with its own row and
    // is not used up by the one before.
    Context ctx = c.ctx_timeout
                      ? Context::Background().WithTimeout(*c.ctx_timeout)
                      : Context::Background();
    Result<std::vector<UsbmuxDevice>> r =
        ListUsbmuxDevicesFromAddr(ctx, "unix", path);
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "dial unix " + path + ": " + c.reason)
        << c.name;
    // A loose upper bound: the longer limit is 1.5 s. The error text, not the time, shows which
    // limit applied.
    EXPECT_LT(elapsed, 4s) << c.name;
  }
}

TEST(UsbmuxRealDaemonTest, ListsNoDevicesOnAMachineWithoutIPhones) {
  test::RealUsbmuxd daemon;
  if (!daemon.ready()) GTEST_SKIP() << daemon.skip_reason();
  // The empty pair and the written-out socket path must lead to the same daemon and the same empty
  // list.
  for (auto [network, address] : {std::pair<const char*, const char*>{"", ""},
                                  {"unix", "/var/run/usbmuxd"}}) {
    Result<std::vector<UsbmuxDevice>> r = ListUsbmuxDevicesFromAddr(
        Context::Background().WithTimeout(3s), network, address);
    ASSERT_TRUE(r.ok()) << "[" << network << "]: " << r.error().message();
    // An attached iPhone would make this fail, so the test belongs on a machine without one.
    EXPECT_TRUE(r->empty()) << "[" << network << "]";
  }
}

}  // namespace
}  // namespace velmora
