#ifndef VELMORA_USBMUX_USBMUX_H_
#define VELMORA_USBMUX_USBMUX_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "net/socket.h"

namespace velmora {

// One attached device as the usbmux service lists it.
struct UsbmuxDevice {
  int64_t DeviceID = 0;        // the service's number for the device
  std::string UDID;            // device identifier, trimmed
  int64_t ProductID = 0;       // USB product id
  std::string ModelHint;       // LookupAppleUSBProduct(ProductID)
  std::string ConnectionType;  // always "USB" in listed records
  int64_t LocationID = 0;      // USB location id; left out of JSON when 0
  bool operator==(const UsbmuxDevice&) const = default;
};

// {"deviceId","udid","productId","modelHint","connectionType"[,"locationId"]},
// in that order; "locationId" only when it is not 0.
void WriteJson(JsonWriter& w, const UsbmuxDevice& device);

// The packet ceiling, header included, and the largest payload it leaves room
// for.
inline constexpr uint32_t kUsbmuxHeaderSize = 16;
inline constexpr uint32_t kUsbmuxMaxPacket = 4 * 1024 * 1024;
inline constexpr uint32_t kUsbmuxMaxPayload =
    kUsbmuxMaxPacket - kUsbmuxHeaderSize;

// One decoded packet: the four header fields as read and the payload.
struct UsbmuxPacket {
  uint32_t Length = 0;
  uint32_t Version = 0;
  uint32_t MessageType = 0;
  uint32_t Tag = 0;
  std::string Payload;
};

// Builds one plist message packet (version 1, type 8) with `tag` around
// `payload`. Fails with "usbmux payload rỗng" for an empty payload and with
// "kích thước gói usbmux vượt ngưỡng cho phép: N byte" when the packet would
// exceed 4 MiB, N being the refused total.
Result<std::string> EncodeUsbmuxPacket(uint32_t tag, std::string_view payload);

// What DecodeUsbmuxPacket gives: the packet, or the error. With a refused
// length or a short payload the header fields are still filled in beside the
// error (the payload is then empty); when the header itself could not be read
// they are all 0.
struct UsbmuxDecodeResult {
  UsbmuxPacket packet;
  Status status;
  bool ok() const { return status.ok(); }
};

// Reads one usbmux packet from `stream`. On success returns the header fields
// and the payload (empty when the announced length is exactly 16). Fails with
// "không đọc được header usbmux: %w" when fewer than 16 header bytes arrive,
// with "độ dài gói usbmux không hợp lệ: N" when the announced length is outside
// [16, 4 MiB], and with "không đọc đủ payload usbmux (N byte): %w" when the
// payload is cut short. Version, type and tag are not checked. No more than the
// announced payload is ever allocated, so one packet costs at most 4 MiB.
UsbmuxDecodeResult DecodeUsbmuxPacket(ByteStream& stream);

// Reads the records of a ListDevices reply payload, in the order of the reply:
// attached USB entries that carry an identifier; network entries, other message
// types and entries that are not dictionaries are left out. Fails with
// "dữ liệu phản hồi usbmuxd rỗng" when the payload is blank and with
// "lỗi giải mã plist từ usbmuxd: %w" when it is not a property list. A reply
// without a "DeviceList" list gives an empty list.
Result<std::vector<UsbmuxDevice>> ParseUsbmuxDeviceList(
    std::string_view payload);

// The model hint for a USB product id; never fails (unknown ids get a generic
// text with the id in hexadecimal).
std::string LookupAppleUSBProduct(int64_t product_id);

struct UsbmuxEndpoint {
  std::string Network;
  std::string Address;
  bool operator==(const UsbmuxEndpoint&) const = default;
};

// The host's usbmux service: "tcp" 127.0.0.1:27015 on Windows, otherwise "unix"
// /var/run/usbmuxd.
UsbmuxEndpoint DefaultUsbmuxEndpoint();
// The configured pair when both parts are non-empty, otherwise the default
// pair.
UsbmuxEndpoint ChooseUsbmuxEndpoint(std::string_view network,
                                    std::string_view address);

// The ListDevices request document that every listing sends (410 bytes).
std::string_view UsbmuxListDevicesRequest();

// The connection limits of one listing.
inline constexpr auto kUsbmuxConnectTimeout = std::chrono::milliseconds(1500);
inline constexpr auto kUsbmuxExchangeTimeout = std::chrono::milliseconds(2500);

// Performs one listing against the endpoint chosen by ChooseUsbmuxEndpoint:
// connects (giving up after 1.5 s or when `ctx` ends), sends ListDevices, reads
// one reply, all reads and writes within 2.5 s of the connection, and closes
// the connection on every path. Returns the devices in the order of the reply.
// Fails with the connection error unchanged, with "không gửi được yêu cầu
// ListDevices: %w", or with an error of DecodeUsbmuxPacket or
// ParseUsbmuxDeviceList. Thread-safe: each call has its own connection.
Result<std::vector<UsbmuxDevice>> ListUsbmuxDevicesFromAddr(
    const Context& ctx, std::string_view network, std::string_view address);

}  // namespace velmora

#endif  // VELMORA_USBMUX_USBMUX_H_
