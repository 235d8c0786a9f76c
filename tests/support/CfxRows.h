#pragma once
// What the MES tests report and read: a verified run's row, and a JSON text parsed (a parse
// that fails is a failure of the test).
#include "record/ProductionRecord.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>

inline Json::Value Parsed(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << "\n" << text;
    return value;
}

// A run of its own (a new run id) that verified both values.
inline RecordRow VerifiedRow(const std::string& serial, const std::string& slot = "") {
    RecordRow row;
    row.Time = "2026-12-18T10:00:05+01:00";
    row.Guid = "0011223344556677";
    row.Name = "Stage left";
    row.ModelRead = "KMZ700";
    row.ModelReadBack = "KMZ700";
    row.ModelResult = ResultVerified;
    row.SerialSent = serial;
    row.SerialReadBack = serial;
    row.SerialResult = ResultVerified;
    row.Outcome = OutcomeProgrammed;
    row.RunId = NewRunId();
    row.User = "tech";
    row.Slot = slot;
    row.Label = "printed";
    return row;
}
