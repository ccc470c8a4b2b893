// One message of every channel type, shared by the test peer program and the
// tests that check what arrives.
#pragma once

#include <vector>

#include "channel/record.h"

// Builds one message of each type in a fixed order. The values avoid zero where they can and
// include negative fields (error code -3, index -1) and a 64-bit counter, so width, sign or
// byte-order mistakes in encoding or decoding change what arrives.
inline std::vector<qm::channel::ChannelMessage> SampleChannelMessages() {
  std::vector<qm::channel::ChannelMessage> v;
  // The returned reference is valid only until the next emplace_back may reallocate, which is why
  // each message is filled in its own block before the next add.
  auto add = [&](qm::channel::ChannelMessageType t) -> qm::channel::ChannelMessage& {
    v.emplace_back();
    v.back().type = t;
    return v.back();
  };
  add(qm::channel::ChannelMessageType::LaunchAgain);
  add(qm::channel::ChannelMessageType::AccountRequest);
  {
    qm::channel::ChannelMessage& m = add(qm::channel::ChannelMessageType::AccountReply);
    m.account = "player\xb2\xe2\xca\xd4";  // GBK bytes pass untouched
    m.password = "s3cret";
  }
  add(qm::channel::ChannelMessageType::VersionRequest).product_id = 2;
  {
    qm::channel::ChannelMessage& m = add(qm::channel::ChannelMessageType::VersionInfo);
    m.product_id = 2;
    m.major = 1;
    m.minor = 2;
    m.others = 3;
    m.wide_text = u"1.2.3 \u7248\u672c";
  }
  add(qm::channel::ChannelMessageType::StartUpdating).product_id = 7;
  add(qm::channel::ChannelMessageType::UpdaterResponse).product_id = 7;
  {
    qm::channel::ChannelMessage& m = add(qm::channel::ChannelMessageType::Report);
    m.product_id = 7;
    m.download = 55;
    m.apply = 12;
    m.mini_client = 1;
    m.error_code = -3;
    m.wide_text = u"{\"text\":\"a \\\"b\\\" c\"}";
  }
  {
    qm::channel::ChannelMessage& m = add(qm::channel::ChannelMessageType::Ping);
    m.product_id = 3;
    m.index = 1;
    // Every byte of this counter differs, so a swapped or truncated 64-bit field shows up as a
    // different value.
    m.counter = 0x0123456789abcdefLL;
  }
  {
    qm::channel::ChannelMessage& m = add(qm::channel::ChannelMessageType::Pong);
    m.product_id = 3;
    m.index = -1;
  }
  {
    qm::channel::ChannelMessage& m = add(qm::channel::ChannelMessageType::Log);
    m.product_id = 6;
    m.text = "abc 100%";
  }
  {
    qm::channel::ChannelMessage& m = add(qm::channel::ChannelMessageType::Gather);
    m.product_id = 6;
    m.text = "x=1";
  }
  return v;
}
