#pragma once

// Model combo, serial number field, "Program" button and the "Confirm" dialog.
void NewValuesPane();
