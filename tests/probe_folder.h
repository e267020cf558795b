// The fixture of the tests that start a stub beside probes in a folder of their own. Apart from
// harness.h, which the probe programs share without GoogleTest.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

// A test in a fresh folder of its own: dir, the probe's report in it and the stub's name tool.exe
// there, with the probe's environment reset; a fixture adds the probes it puts beside the stub.
class ProbeFolder : public testing::Test {
protected:
    std::wstring dir, report, tool;

    void SetUp() override {
        dir = test_dir();
        report = dir + L"\\report.txt";
        tool = dir + L"\\tool.exe";
        reset_probe_environment(report);
    }
};
