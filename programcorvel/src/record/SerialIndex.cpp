#include "record/SerialIndex.h"

#include "record/ProductionRecord.h"
#include "record/RecordCsv.h"

void RememberSerial(SerialIndex& index, std::string_view serialSent, std::string_view serialReadBack,
                    std::string_view serialResult, KnownUnit unit) {
    switch (SerialHoldOf(serialSent, serialResult)) {
    case SerialHold::Verified:
        unit.Verified = true;
        index[RecordText(serialReadBack)].push_back(std::move(unit));
        break;
    case SerialHold::Possibly: index[RecordText(serialSent)].push_back(std::move(unit)); break;
    case SerialHold::Free: break;
    }
}

const KnownUnit* LatestUnitElsewhere(const SerialIndex& index, const std::string& serial, const std::string& guid) {
    auto known = index.find(RecordText(serial));
    if (known == index.end()) return nullptr;
    const std::string own = RecordText(guid);
    for (auto unit = known->second.rbegin(); unit != known->second.rend(); ++unit)
        if (unit->Guid != own) return &*unit;
    return nullptr;
}

const KnownUnit* SerialUsedElsewhere(const std::string& serial, const std::string& guid) {
    return LatestUnitElsewhere(ProductionRecord.Serials, serial, guid);
}
