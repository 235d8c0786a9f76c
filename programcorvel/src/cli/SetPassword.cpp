/*
 * Stores the register's password in encrypted form in the settings file and proves that it can be
 * read back. The checks and the encryption come before the first write, so a failure there leaves
 * the file untouched. After the write the file is read through ReadStationSettings, and the text
 * saved at the start is put back if the result is not the same password.
 */
#include "cli/SetPassword.h"

#include "platform/Secret.h"
#include "settings/Settings.h"

SetPasswordResult SetPassword(const std::string& path, const std::string& password, bool machine) {
    if (!Platform::SecretProtectionAvailable())
        return {ExitCode::Usage, "set-password is for Windows; on Linux keep the password in KMZ700PRG.ini or in a "
                                 "password-file that only this account can read (chmod 600)"};
    if (path.empty())
        return {ExitCode::RegisterSettings, "no settings file KMZ700PRG.ini was found: write one first, then set "
                                            "the password"};
    if (password.empty()) return {ExitCode::Usage, "no password given: nothing was changed"};
    // The file's text from before the change, kept to the end because it is also what gets
    // restored.
    std::string text;
    if (!ReadSettingsText(path, text))
        return {ExitCode::RegisterSettings, "The settings file " + path + " could not be read: nothing was changed"};
    std::string blob, error;
    if (!Platform::ProtectSecret(password, machine, blob, error))
        return {ExitCode::RegisterSettings, "the password could not be encrypted: " + error + "; nothing was changed"};
    std::string line = "password-protected = " + Platform::Base64Encode(blob);
    if (!ReplaceSettingsText(path, WithPasswordLine(text, line), error))
        return {ExitCode::RegisterSettings, "The settings file " + path + " could not be written: " + error};
    // Read back as the tool will read it: a file it would refuse, or one that gives another
    // password, goes back to what it was.
    StationSettings settings;
    // Filled by the read below when the file is refused.
    std::string problem;
    const SettingsResult read = ReadStationSettings(path, settings, problem);
    // Both tests are needed: a file can be read without complaint and still give another password.
    if (read != SettingsResult::Read || settings.Register.Password != password) {
        // The reader's own problem text goes through WithoutPassword first, because the message
        // must never hold the password.
        const std::string why = read == SettingsResult::Bad
                                    ? WithoutPassword(problem, settings.Register)
                                    : "The settings file " + path + " does not give the password back when read";
        // If the restore fails too, the message gives both reasons, as the file may then still
        // hold the new line.
        if (!ReplaceSettingsText(path, text, error))
            return {ExitCode::RegisterSettings, why + ": the password was not set, and the file could not be put "
                                                      "back as it was: " + error};
        return {ExitCode::RegisterSettings, why + ": the password was not set, and the file is left as it was"};
    }
    return {ExitCode::Success, std::string("the register's password is kept encrypted in ") + path +
                                   (machine ? " for any account of this computer" : " for this account only")};
}
