// DecodeAutomationLine on arbitrary bytes: never crashes, and every decoded message encodes to a
// line that decodes again to the same encoding.
#include "cli/protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnix::automation;
  const AutomationDecodeResult result =
      DecodeAutomationLine(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  if (result.message.has_value() == result.failure.has_value()) std::abort();
  if (!result.message) return 0;
  const QByteArray line = EncodeAutomationMessage(*result.message);
  const AutomationDecodeResult again = DecodeAutomationLine(line.chopped(1));
  if (!again.message || EncodeAutomationMessage(*again.message) != line) std::abort();
  return 0;
}
