#pragma once
// A unit's slot in the rack: a stable number for its place, shown with its row and kept in
// the record. A rack wired to fixed addresses names them in the settings file's [slots]
// section ("10.0.0.11 = 1"); otherwise the units are numbered 1, 2, ... in the order of their
// addresses (numerically, so 10.0.0.9 comes before 10.0.0.10), whatever order they were found
// in. With a [slots] section an address it does not name is numbered after its highest slot,
// in the order of such addresses, so it never takes a slot the section gives.
#include "settings/RackSection.h"

#include <string>
#include <vector>

// The slot of `address` among the rack's `addresses` (it is one of them); 0 when it is not.
int SlotOf(const SlotMap& slots, const std::vector<std::string>& addresses, const std::string& address);

// Whether `a` comes before `b` in the order of addresses: IPv4 addresses by their numbers,
// anything else after them by its text.
bool AddressBefore(const std::string& a, const std::string& b);
