// The client side of Apple's usbmux protocol, as far as listing devices goes.
//
// Every packet, in both directions, is a 16-byte header of unsigned 32-bit
// little-endian fields followed by the payload:
//
//   offset 0   length       whole packet, header included (16 .. 4 MiB)
//   offset 4   version      1
//   offset 8   message type 8 = XML property-list message
//   offset 12  tag          echoed by the service; ListDevices uses 1
//   offset 16  payload      length - 16 bytes of XML property list
//
// One listing is one connection: connect, send ListDevices, read one reply
// packet, close. The reply's root dictionary holds "DeviceList", a list of
// entries of the form
// {"DeviceID", "MessageType": "Attached", "Properties": {"SerialNumber",
// "ConnectionType", "ProductID", "LocationID", ...}}.

#include "usbmux/usbmux.h"

#include <cstdio>

#include "base/platform.h"
#include "base/text.h"
#include "reader/plist_reader.h"
#include "reader/value_pickers.h"
#include "velmora/version.h"

namespace velmora {

namespace {

constexpr uint32_t kPacketVersion = 1;
constexpr uint32_t kPlistMessage = 8;
constexpr uint32_t kListDevicesTag = 1;

constexpr std::string_view kListDevicesRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>ClientVersionString</key>\n"
    "\t<string>velmora-pc-" VELMORA_VERSION
    "</string>\n"
    "\t<key>MessageType</key>\n"
    "\t<string>ListDevices</string>\n"
    "\t<key>ProgName</key>\n"
    "\t<string>velmora-pc</string>\n"
    "\t<key>kLibUSBMuxVersion</key>\n"
    "\t<integer>3</integer>\n"
    "</dict>\n"
    "</plist>";
// The request is 410 bytes with a five-character version ("1.0.0"); another
// version length changes what every listing sends.
static_assert(kListDevicesRequest.size() == 410,
              "the ListDevices request must stay 410 bytes long");

void putLE32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}

uint32_t getLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void WriteJson(JsonWriter& w, const UsbmuxDevice& device) {
  w.BeginObject();
  writeMember(w, "deviceId", device.DeviceID);
  writeMember(w, "udid", device.UDID);
  writeMember(w, "productId", device.ProductID);
  writeMember(w, "modelHint", device.ModelHint);
  writeMember(w, "connectionType", device.ConnectionType);
  writeMemberIfSet(w, "locationId", device.LocationID);
  w.EndObject();
}

Result<std::string> EncodeUsbmuxPacket(uint32_t tag, std::string_view payload) {
  if (payload.empty()) return Error("usbmux payload rỗng");
  // Computed in size_t: a payload near 4 GiB must not wrap into a small length.
  size_t total = payload.size() + kUsbmuxHeaderSize;
  if (total > kUsbmuxMaxPacket) {
    return Error(
        Format("kích thước gói usbmux vượt ngưỡng cho phép: %d byte", total));
  }
  std::string packet(kUsbmuxHeaderSize, '\0');
  putLE32(packet, 0, static_cast<uint32_t>(total));
  putLE32(packet, 4, kPacketVersion);
  putLE32(packet, 8, kPlistMessage);
  putLE32(packet, 12, tag);
  packet.append(payload);
  return packet;
}

UsbmuxDecodeResult DecodeUsbmuxPacket(ByteStream& stream) {
  UsbmuxDecodeResult result;
  unsigned char header[kUsbmuxHeaderSize];
  if (Status st =
          stream.ReadExact(reinterpret_cast<char*>(header), sizeof header);
      !st.ok()) {
    result.status = Error::Wrap("không đọc được header usbmux: %w", st.error());
    return result;
  }
  UsbmuxPacket& p = result.packet;
  p.Length = getLE32(header);
  p.Version = getLE32(header + 4);
  p.MessageType = getLE32(header + 8);
  p.Tag = getLE32(header + 12);

  // One unsigned test: lengths below 16 wrap around to huge payload sizes.
  uint32_t payload_size = p.Length - kUsbmuxHeaderSize;
  if (payload_size > kUsbmuxMaxPayload) {
    result.status =
        Error(Format("độ dài gói usbmux không hợp lệ: %d", p.Length));
    return result;
  }
  if (payload_size > 0) {
    // Allocated only now that the size is known to be within the ceiling.
    std::string payload(payload_size, '\0');
    if (Status st = stream.ReadExact(payload.data(), payload.size());
        !st.ok()) {
      result.status = Error::Wrap(
          Format("không đọc đủ payload usbmux (%d byte): %w", payload_size),
          st.error());
      return result;
    }
    p.Payload = std::move(payload);
  }
  return result;
}

Result<std::vector<UsbmuxDevice>> ParseUsbmuxDeviceList(
    std::string_view payload) {
  std::string_view trimmed = TrimSpace(payload);
  if (trimmed.empty()) return Error("dữ liệu phản hồi usbmuxd rỗng");
  Result<AnyMap> root = ParsePlistBytes(trimmed);
  if (!root.ok()) {
    return Error::Wrap("lỗi giải mã plist từ usbmuxd: %w", root.error());
  }

  std::vector<UsbmuxDevice> devices;
  const AnyValue* list = FindKey(*root, "DeviceList");
  if (list == nullptr || !list->is_list()) return devices;

  for (const AnyValue& item : list->as_list()) {
    if (!item.is_map()) continue;
    const AnyMap& entry = item.as_map();

    std::string message_type = asString(FindKey(entry, "MessageType"));
    if (!message_type.empty() && !EqualFold(message_type, "Attached")) continue;

    const AnyValue* nested = FindKey(entry, "Properties");
    const AnyMap& props =
        nested != nullptr && nested->is_map() ? nested->as_map() : entry;

    // Network-attached devices cannot be read over the cable.
    std::string connection = asString(FindKey(props, "ConnectionType"));
    std::string_view kind = TrimSpace(connection);
    if (!kind.empty() && !EqualFold(kind, "USB")) continue;

    std::string serial = asString(FindKey(props, "SerialNumber"));
    std::string udid = asString(FindKey(props, "UDID"));
    std::string entry_serial = asString(FindKey(entry, "SerialNumber"));
    std::string id = firstNonEmptyStr({serial, udid, entry_serial});
    if (id.empty()) continue;

    UsbmuxDevice device;
    // Presence decides, not value: an entry-level DeviceID of 0 still wins.
    device.DeviceID = asInt(
        firstNonNil({FindKey(entry, "DeviceID"), FindKey(props, "DeviceID")}));
    device.UDID = std::move(id);
    device.ProductID = asInt(FindKey(props, "ProductID"));
    device.ModelHint = LookupAppleUSBProduct(device.ProductID);
    device.ConnectionType = "USB";
    device.LocationID = asInt(FindKey(props, "LocationID"));
    devices.push_back(std::move(device));
  }
  return devices;
}

std::string LookupAppleUSBProduct(int64_t product_id) {
  switch (product_id) {
    case 0x1227:
      return "Apple Mobile Device (DFU Mode)";
    case 0x1281:
      return "Apple Mobile Device (Recovery Mode)";
    case 0x1290:
    case 0x1292:
    case 0x1294:
    case 0x1297:
    case 0x129C:
    case 0x12A0:
    case 0x12A8:
      return "iPhone (Normal USB Mode)";
    case 0x129A:
    case 0x129F:
    case 0x12A2:
    case 0x12A3:
    case 0x12A4:
    case 0x12A6:
    case 0x12A9:
    case 0x12AB:
      return "iPad (Normal USB Mode)";
    default:
      break;
  }
  if (product_id <= 0) return "iPhone / iOS Device";
  char hex[32];
  std::snprintf(hex, sizeof hex, "%04llx",
                static_cast<unsigned long long>(product_id));
  return std::string("iPhone / iOS Device (0x") + hex + ")";
}

UsbmuxEndpoint DefaultUsbmuxEndpoint() {
  if (HostIsWindows()) return {"tcp", "127.0.0.1:27015"};
  return {"unix", "/var/run/usbmuxd"};
}

UsbmuxEndpoint ChooseUsbmuxEndpoint(std::string_view network,
                                    std::string_view address) {
  if (network.empty() || address.empty()) return DefaultUsbmuxEndpoint();
  return {std::string(network), std::string(address)};
}

std::string_view UsbmuxListDevicesRequest() { return kListDevicesRequest; }

Result<std::vector<UsbmuxDevice>> ListUsbmuxDevicesFromAddr(
    const Context& ctx, std::string_view network, std::string_view address) {
  UsbmuxEndpoint endpoint = ChooseUsbmuxEndpoint(network, address);
  Result<Socket> dialed = Socket::Dial(ctx, endpoint.Network, endpoint.Address,
                                       kUsbmuxConnectTimeout);
  if (!dialed.ok()) return dialed.error();
  // The socket closes itself on every way out of this function.
  Socket& conn = dialed.value();
  // One deadline for the whole exchange, counted from the connection.
  conn.SetDeadline(Socket::Clock::now() + kUsbmuxExchangeTimeout);

  Result<std::string> request =
      EncodeUsbmuxPacket(kListDevicesTag, kListDevicesRequest);
  if (!request.ok()) return request.error();
  if (Status st = conn.WriteAll(*request); !st.ok()) {
    return Error::Wrap("không gửi được yêu cầu ListDevices: %w", st.error());
  }
  UsbmuxDecodeResult reply = DecodeUsbmuxPacket(conn);
  conn.Close();
  if (!reply.ok()) return reply.status.error();
  return ParseUsbmuxDeviceList(reply.packet.Payload);
}

}  // namespace velmora
