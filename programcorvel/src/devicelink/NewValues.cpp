/*
 * Holds the values entered for programming and empties them together, focus request included.
 */
#include "devicelink/NewValues.h"

NewValuesRecord NewValues;

const std::array<const char*, 4> ModelList = {"KMZ731TE", "KMZ735TE", "KMZ752W", "KMZ758W"};

void ClearNewValues() {
    NewValues.Model.clear();
    NewValues.Serial.clear();
    NewValues.SerialInput.fill(0);
    NewValues.FocusSerial = false;
}
