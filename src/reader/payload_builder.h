#ifndef VELMORA_READER_PAYLOAD_BUILDER_H_
#define VELMORA_READER_PAYLOAD_BUILDER_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/any_value.h"
#include "reader/cable_log.h"

namespace velmora {

// Turns one phase-1 reading into the cable log. Reads the clock once (for
// ResultID); otherwise depends only on its arguments and never fails: a missing
// reading becomes "", 0, false or an empty list, an unparsable raw text is
// passed through to rawForensic unread. Raw texts are bounded as a tool run's
// output is (tool_runners.h): one longer than kMaxToolOutput is left out (""),
// as a run that printed that much gives nothing; at most kMaxCrashFiles crash
// logs are kept, each text cut to kCrashFileCap bytes. The result shares the
// carrier list and the BatteryData map with `read` and holds a copy of its
// crash files; `read` is not modified. Thread-safe.
CableLogPayload BuildCableLogPayload(std::string_view platform,
                                     const DeviceRead& read);

// The system-configuration blob as base64 text, from the map (or, when the map
// is empty, from parsing `raw`), else from the first <data> element of `raw`;
// "" when none.
std::string extractSysCfgBase64(const AnyMap* syscfg, std::string_view raw);

// The first non-empty list found under `key`, maps in order; nullptr when none.
AnyListPtr extractSliceFromMaps(std::initializer_list<const AnyMap*> maps,
                                std::string_view key);

}  // namespace velmora

#endif  // VELMORA_READER_PAYLOAD_BUILDER_H_
