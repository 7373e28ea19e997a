// Names each case of a parameterised test by its `name` member, so that ctest
// lists, runs and reports every case as a test of its own name.
#pragma once

#include <gtest/gtest.h>

#include <string>

struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};
