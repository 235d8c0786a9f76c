#pragma once
#include <string>

// Directory of the running executable, without a trailing separator.
std::string ExecutableDirectory();

// A file name joined to ExecutableDirectory with the platform's separator.
std::string BesideExecutable(const std::string& fileName);

// The directory part of a path: the text before its last slash or backslash, or the
// whole text when it has none.
std::string DirectoryOf(const std::string& path);

// The tool's folder within the user's state folder, or empty when the system gives none.
std::string UserStateFolder();

// Where a file the tool writes lives: beside the executable when that folder takes a new
// file (a copied-out build), else in UserStateFolder (an installed build), which is made
// when missing.
std::string WritableFilePath(const std::string& fileName);
