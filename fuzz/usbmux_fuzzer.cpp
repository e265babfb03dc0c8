// Feeds arbitrary bytes to the usbmux packet decoder and the device-list
// reader, as they arrive from the usbmux service. The first byte picks the
// shape:
//   even: the rest is a byte stream, decoded packet after packet until an
//   error; odd:  the rest is one reply payload, framed by the encoder, decoded
//   and read
//         (so mutations of the property list reach the reader).
// Besides crashes and sanitizer reports it checks what callers rely on: a
// decoded packet is as long as it says and never over 4 MiB, a refused header
// hands back zeros, framing round-trips, and every listed device is a trimmed,
// identified USB record whose model hint matches its product id.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/text.h"
#include "net/socket.h"
#include "usbmux/usbmux.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void readDevices(std::string_view payload) {
  velmora::Result<std::vector<velmora::UsbmuxDevice>> devices =
      velmora::ParseUsbmuxDeviceList(payload);
  if (!devices.ok()) {
    check(!devices.error().message().empty());
    return;
  }
  for (const velmora::UsbmuxDevice& d : *devices) {
    check(!d.UDID.empty());
    check(velmora::TrimSpace(d.UDID) == d.UDID);
    check(d.ConnectionType == "USB");
    check(d.ModelHint == velmora::LookupAppleUSBProduct(d.ProductID));
    std::string json = velmora::EncodeJson(d);
    check(json.size() > 2 && json.front() == '{' && json.back() == '}');
  }
}

void decodeStream(std::string_view bytes) {
  velmora::MemoryByteStream stream(bytes);
  for (;;) {
    size_t before = stream.rest().size();
    velmora::UsbmuxDecodeResult r = velmora::DecodeUsbmuxPacket(stream);
    const velmora::UsbmuxPacket& p = r.packet;
    if (!r.ok()) {
      check(!r.status.error().message().empty());
      check(p.Payload.empty());
      if (before < velmora::kUsbmuxHeaderSize) {
        check(p.Length == 0 && p.Version == 0 && p.MessageType == 0 &&
              p.Tag == 0);
      }
      return;
    }
    check(p.Length >= velmora::kUsbmuxHeaderSize);
    check(p.Length <= velmora::kUsbmuxMaxPacket);
    check(p.Payload.size() == p.Length - velmora::kUsbmuxHeaderSize);
    check(before - stream.rest().size() == p.Length);
    readDevices(p.Payload);
  }
}

void framePayload(std::string_view payload) {
  velmora::Result<std::string> packet = velmora::EncodeUsbmuxPacket(7, payload);
  if (!packet.ok()) {
    check(payload.empty() || payload.size() > velmora::kUsbmuxMaxPayload);
    return;
  }
  check(packet->size() == payload.size() + velmora::kUsbmuxHeaderSize);
  velmora::MemoryByteStream stream(*packet);
  velmora::UsbmuxDecodeResult r = velmora::DecodeUsbmuxPacket(stream);
  check(r.ok());
  check(r.packet.Version == 1 && r.packet.MessageType == 8 &&
        r.packet.Tag == 7);
  check(r.packet.Payload == payload);
  check(stream.rest().empty());
  readDevices(r.packet.Payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    decodeStream(rest);
  } else {
    framePayload(rest);
  }
  return 0;
}
