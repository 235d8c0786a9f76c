#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

// A test name made from a table row's Title.
struct TitleName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        std::string name;
        for (char c : std::string(info.param.Title)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    }
};

// Every process-wide record back to its state at process start, with a fresh message log,
// no log file and the production record in ProcessRecordFolder.
void ResetApplicationState();

// The message texts of the message log, oldest first.
std::vector<std::string> MessageLogLines();

// A diagnostic log file in a fresh temporary directory, open for the object's lifetime.
struct TemporaryLogFile {
    TemporaryLogFile();
    ~TemporaryLogFile();
    std::string Path;
    std::string Text() const;
    // The message part of each line (after the level mark), with its level.
    struct Line {
        std::string Level;
        std::string Message;
    };
    std::vector<Line> Lines() const;
    std::vector<std::string> Messages() const;
};

// A temporary folder of this test process for the production record; removed at exit.
std::string ProcessRecordFolder();

// A fresh, empty directory under the system's temporary directory.
std::string MakeTemporaryDirectory();

// A file's whole content; empty when it can't be read.
std::string ReadWholeFile(const std::string& path);

// The production record's rows by guid (the last row of each), as its header names the columns;
// every line must parse as CSV.
std::map<std::string, std::map<std::string, std::string>> RecordRowsByGuid();
