// One message of every channel type, shared by the test peer program and the
// tests that check what arrives.
#pragma once

#include <vector>

#include "channel/record.h"

inline std::vector<ChannelMessage> SampleChannelMessages() {
  std::vector<ChannelMessage> v;
  auto add = [&](ChannelMessageType t) -> ChannelMessage& {
    v.emplace_back();
    v.back().type = t;
    return v.back();
  };
  add(ChannelMessageType::LaunchAgain);
  add(ChannelMessageType::AccountRequest);
  {
    ChannelMessage& m = add(ChannelMessageType::AccountReply);
    m.account = "player\xb2\xe2\xca\xd4";  // GBK bytes pass untouched
    m.password = "s3cret";
  }
  add(ChannelMessageType::VersionRequest).product_id = 2;
  {
    ChannelMessage& m = add(ChannelMessageType::VersionInfo);
    m.product_id = 2;
    m.major = 1;
    m.minor = 2;
    m.others = 3;
    m.wide_text = u"1.2.3 \u7248\u672c";
  }
  add(ChannelMessageType::StartUpdating).product_id = 7;
  add(ChannelMessageType::UpdaterResponse).product_id = 7;
  {
    ChannelMessage& m = add(ChannelMessageType::Report);
    m.product_id = 7;
    m.download = 55;
    m.apply = 12;
    m.mini_client = 1;
    m.error_code = -3;
    m.wide_text = u"{\"text\":\"a \\\"b\\\" c\"}";
  }
  {
    ChannelMessage& m = add(ChannelMessageType::Ping);
    m.product_id = 3;
    m.index = 1;
    m.counter = 0x0123456789abcdefLL;
  }
  {
    ChannelMessage& m = add(ChannelMessageType::Pong);
    m.product_id = 3;
    m.index = -1;
  }
  {
    ChannelMessage& m = add(ChannelMessageType::Log);
    m.product_id = 6;
    m.text = "abc 100%";
  }
  {
    ChannelMessage& m = add(ChannelMessageType::Gather);
    m.product_id = 6;
    m.text = "x=1";
  }
  return v;
}
