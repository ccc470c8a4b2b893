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

inline std::vector<qm::channel::ChannelMessage> UpdaterEventSequence() {
  std::vector<qm::channel::ChannelMessage> v;
  auto add = [&](qm::channel::ChannelMessageType t, int32_t product) -> qm::channel::ChannelMessage& {
    v.emplace_back();
    v.back().type = t;
    v.back().product_id = product;
    return v.back();
  };
  {
    qm::channel::ChannelMessage& m = add(qm::channel::ChannelMessageType::VersionInfo, 2);
    m.major = 1;
    m.minor = 2;
    m.others = 3;
    m.wide_text = u"1.2.3";
  }
  add(qm::channel::ChannelMessageType::UpdaterResponse, 7);
  {
    qm::channel::ChannelMessage& m = add(qm::channel::ChannelMessageType::Report, 7);
    m.download = 55;
    m.apply = 12;
    m.mini_client = 1;
    m.error_code = -3;
    m.wide_text = u"{\"text\":\"a \\\"b\\\" c\"} \u4e57\", \"msg\": \"MSG_CB_CLOSE_WIN\", \"x\": \"";
  }
  add(qm::channel::ChannelMessageType::Log, 6).text = "abc";
  add(qm::channel::ChannelMessageType::Gather, 6).text = "x=1";
  add(qm::channel::ChannelMessageType::Pong, 3).index = -1;
  add(qm::channel::ChannelMessageType::Pong, 3).index = 1;
  {
    qm::channel::ChannelMessage& m = add(qm::channel::ChannelMessageType::VersionInfo, 4);
    m.major = -1;
    m.minor = 2147483647;
    m.others = 0;
    m.wide_text = u"\u4e57\\\u4e5a]==] \x01\t</script><img src=x onerror=alert(1)>\u7248\u672c";
  }
  // GBK bytes: U+4E5A is 81 5D, U+4E57 is 81 5C.
  add(qm::channel::ChannelMessageType::Log, 6).text = "100% %s%n%d \x81\x5c\" \x81\x5d]] os.exit(3)";
  add(qm::channel::ChannelMessageType::Gather, 6).text = "y=]=====]) os.exit(3) --[=====[ \x81\x5d=====] 50%s%n";
  add(qm::channel::ChannelMessageType::Pong, 9).index = 99;
  return v;
}
