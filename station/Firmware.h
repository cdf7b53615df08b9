// The station's firmware line: what the batch will flash, read once when the window opens or the
// line engineer chooses another file.
#pragma once

#include "station/Arguments.h"

#include <QString>

namespace quill::station {

// The firmware line's facts: file, format, the first 12 hex digits of its SHA-256, the target.
struct FirmwareFacts {
    QString file;
    QString format;
    QString sha12;
    QString expect;
    QString recipe;  // its name, when a recipe fixes the firmware
    QString problem; // why a batch would be refused (unreadable, another file than the recipe's)
    bool readSerial = false;
};
FirmwareFacts ReadFirmware(const cli::Options& options);

} // namespace quill::station
