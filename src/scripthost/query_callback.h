// The answer channel of one page query, as the script workers see it.
//
// The page bridge implements it over the engine's query callback; tests use a
// recording implementation. Reference counted: whoever keeps a pointer holds
// a reference (AddRef) and drops it with Release.
//
// Every method may be called from any thread (workers, the GUI thread, the
// channel thread), so implementations are thread-safe. Success and Failure
// must not wait for another thread (hand the answer over and return): a
// worker may call them while holding the broadcast lock that a broadcasting
// thread, possibly the GUI thread, is waiting for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/codepage.h"

namespace qm::scripthost {

class QueryCallback {
 public:
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  // One answer; the query stays open (persistent queries carry many).
  virtual void Success(const std::u16string& response) = 0;
  // The same answer as the workers write it (GBK). A channel that hands the
  // text on in a form of its own converts it straight into that form, with no
  // UTF-16 copy in between.
  virtual void SuccessGbk(std::string_view response) { Success(platform::cp::GbkToUtf16(response)); }
  // Ends the query. Code 0 is a normal end that pages ignore.
  virtual void Failure(int32_t error_code, const std::u16string& message) = 0;

 protected:
  virtual ~QueryCallback() = default;
};

}  // namespace qm::scripthost
