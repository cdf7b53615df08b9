/*
 * Gathers what the window shows of the firmware a batch would flash, and why its runs would be
 * refused, without starting one. ReadFirmware takes the path, target and serial check from the
 * recipe when there is one, otherwise from the options completed by RunDefaults. It then reads the
 * file for its format and its hash. A failure is put in the problem text of the returned facts,
 * beside whatever was learned before it.
 */
#include "station/Firmware.h"

#include "cli/Events.h"
#include "config/AppData.h"
#include "config/SettingsFile.h"
#include "runs/Recipe.h"
#include "runs/Setup.h"
#include "station/StationTile.h"

#include "base/SafeOpen.h"
#include "base/Sha256.h"
#include "hex/Firmware.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace quill::station {
namespace {

// The file's SHA-256, read once and bounded as the firmware readers are; empty when it cannot be
// read whole.
std::string FileSha256(const std::string& path) {
    std::string why;
    std::FILE* in = base::OpenRegularForReading(path, &why);
    if (in == nullptr) {
        return {};
    }
    base::Sha256 hash;
    char block[65536];
    size_t total = 0;
    bool whole = true;
    while (const size_t got = std::fread(block, 1, sizeof block, in)) {
        total += got;
        // A file of exactly the limit still passes; one byte more gives up, and the caller gets no
        // digest rather than that of a part.
        if (total > orvel::hex::kMaxFirmwareFileBytes) {
            whole = false;
            break;
        }
        hash.Update(block, got);
    }
    // fread returns 0 at the end and on an error alike, so the stream is asked which it was,
    // before fclose ends it.
    whole = whole && std::ferror(in) == 0;
    std::fclose(in);
    return whole ? base::Sha256::Hex(hash.Finish()) : std::string();
}

// What each run takes for the target and the serial check where no option chose: the
// environment, then the settings file the runs read (a file they cannot read stops them anyway).
void RunDefaults(const cli::Options& options, QString* expect, bool* readSerial) {
    CAppData data;
    data.AssignVersion();
    data.AssignProgramDir();
    data.AssignDefaults();
    data.AssignSettingsFile();
    if (!options.settings.empty()) {
        data.m_SettingsFile = options.settings;
    }
    std::string why;
    if (std::FILE* in = base::OpenRegularForReading(data.m_SettingsFile, &why); in != nullptr) {
        quill::config::ReadSettings(in, data);
        std::fclose(in);
    }
    runs::RunChoices choices;
    if (!options.expectTarget.empty()) {
        choices.expectTarget = options.expectTarget;
    }
    // Only a true is handed on: false may just mean the option was not given, so the choice is
    // left to the environment and the settings.
    if (options.readSerial) {
        choices.readSerial = true;
    }
    const runs::RunSetup setup = runs::MakeRunSetup(data, std::move(choices));
    *expect = FromUtf8(setup.expectTarget);
    *readSerial = setup.readSerial;
}

} // namespace

FirmwareFacts ReadFirmware(const cli::Options& options) {
    FirmwareFacts f;
    std::string path = options.hexFile;
    f.expect = FromUtf8(options.expectTarget);
    f.readSerial = options.readSerial;
    if (options.recipe.empty()) {
        RunDefaults(options, &f.expect, &f.readSerial);
    }
    std::string wanted;
    if (!options.recipe.empty()) {
        runs::Recipe recipe;
        std::string why;
        if (!runs::ReadRecipe(options.recipe, &recipe, &why)) {
            f.problem = FromUtf8(why);
            // Without the recipe its firmware is unknown, so the line names the recipe file.
            f.file = FromUtf8(options.recipe);
            return f;
        }
        path = recipe.firmware;
        f.recipe = FromUtf8(recipe.name);
        f.expect = FromUtf8(recipe.expectTarget);
        f.readSerial = recipe.readSerial;
        wanted = recipe.firmwareSha256;
    }
    if (path.empty()) {
        f.problem = QStringLiteral("no firmware chosen");
        return f;
    }
    const cli::StartFacts facts = cli::ReadStartFacts(path, path);
    f.file = QFileInfo(QString::fromStdString(path)).fileName();
    f.format = facts.format ? FromUtf8(*facts.format) : QString();
    const std::string sha = FileSha256(path);
    // A digest has 64 digits, so empty can only mean that FileSha256 failed.
    if (sha.empty()) {
        f.problem = QStringLiteral("the file cannot be read");
        return f;
    }
    f.sha12 = FromUtf8(sha.substr(0, 12));
    // The whole digest is compared, not the 12 digits shown; when the format is unknown as well,
    // this problem is the one reported.
    if (!wanted.empty() && wanted != sha) {
        f.problem = QStringLiteral("the file is not the recipe's (SHA-256 differs): every run will "
                                   "be refused");
    } else if (!facts.format) {
        f.problem = QStringLiteral("the file is no firmware the tool reads");
    }
    return f;
}

} // namespace quill::station
