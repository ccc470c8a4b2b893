// Every test process gets a channel folder of its own, so that tests never
// meet a running launcher or each other.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include "unit/common/temp_folder.h"

class ChannelFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = qm::test::TempPath("qmch-XXXXXX");
    if (mkdtemp(tmpl.data())) {
      dir_ = tmpl;
      setenv("QM_CHANNEL_DIR", tmpl.c_str(), 1);
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  static const std::string& dir() { return dir_; }

 private:
  static inline std::string dir_;
};

inline ::testing::Environment* const g_channel_folder_env =
    ::testing::AddGlobalTestEnvironment(new ChannelFolderEnvironment);

inline const char* ChannelPeerPath() { return QM_CHANNEL_PEER_PATH; }
