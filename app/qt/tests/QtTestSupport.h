// What the window's test programs share: one headless QApplication for the
// whole run and message boxes recorded instead of shown (plus the helpers of
// QtLoopSupport.h).
#pragma once

#include "app/qt/Application.h"
#include "app/qt/MessageBox.h"
#include "app/qt/tests/QtLoopSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// One QApplication for the whole run, headless unless told otherwise.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        InitApplicationTitle();
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "window_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

struct ShownBox {
    std::string text, caption;
    TMessageIcon icon;
};

// Records message boxes instead of showing them; a question gets
// `answer`.
class CapturedBoxes {
public:
    CapturedBoxes()
    {
        SetMessageBoxHook([this](const std::string& text, const std::string& caption, TMessageIcon icon) {
            boxes.push_back({text, caption, icon});
            return icon == TMessageIcon::miQuestion ? answer.load() : kMessageBoxOk;
        });
    }
    ~CapturedBoxes() { SetMessageBoxHook(nullptr); }

    std::vector<ShownBox> boxes;
    std::atomic<int> answer{kMessageBoxNo};
};

}  // namespace
