// What a game updater and client tell the launcher during an update, in the
// order sent, with texts that try to leave their strings: JSON quotes and
// members, characters whose second GBK byte is '\' (U+4E57) or ']' (U+4E5A),
// Lua long-bracket closers, format directives, control characters and
// markup. Shared by the test peer program and the tests that check what
// reaches the pages, the log and the gather stream. The last record, a
// client pong of product 9 with index 99, marks the end.
#pragma once

#include <vector>

#include "channel/record.h"

inline std::vector<ChannelMessage> UpdaterEventSequence() {
  std::vector<ChannelMessage> v;
  auto add = [&](ChannelMessageType t, int32_t product) -> ChannelMessage& {
    v.emplace_back();
    v.back().type = t;
    v.back().product_id = product;
    return v.back();
  };
  {
    ChannelMessage& m = add(ChannelMessageType::VersionInfo, 2);
    m.major = 1;
    m.minor = 2;
    m.others = 3;
    m.wide_text = u"1.2.3";
  }
  add(ChannelMessageType::UpdaterResponse, 7);
  {
    ChannelMessage& m = add(ChannelMessageType::Report, 7);
    m.download = 55;
    m.apply = 12;
    m.mini_client = 1;
    m.error_code = -3;
    m.wide_text = u"{\"text\":\"a \\\"b\\\" c\"} \u4e57\", \"msg\": \"MSG_CB_CLOSE_WIN\", \"x\": \"";
  }
  add(ChannelMessageType::Log, 6).text = "abc";
  add(ChannelMessageType::Gather, 6).text = "x=1";
  add(ChannelMessageType::Pong, 3).index = -1;
  add(ChannelMessageType::Pong, 3).index = 1;
  {
    ChannelMessage& m = add(ChannelMessageType::VersionInfo, 4);
    m.major = -1;
    m.minor = 2147483647;
    m.others = 0;
    m.wide_text = u"\u4e57\\\u4e5a]==] \x01\t</script><img src=x onerror=alert(1)>\u7248\u672c";
  }
  // GBK bytes: U+4E5A is 81 5D, U+4E57 is 81 5C.
  add(ChannelMessageType::Log, 6).text = "100% %s%n%d \x81\x5c\" \x81\x5d]] os.exit(3)";
  add(ChannelMessageType::Gather, 6).text = "y=]=====]) os.exit(3) --[=====[ \x81\x5d=====] 50%s%n";
  add(ChannelMessageType::Pong, 9).index = 99;
  return v;
}
