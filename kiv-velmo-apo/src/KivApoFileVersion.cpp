// The library's file version, a note the hub reads from the file.
// KIV_APO_FILE_VERSION: the four parts, comma-separated, set by the build.
#include "kiv/app-utils/FileVersion.h"

#ifndef KIV_APO_FILE_VERSION
#error "KIV_APO_FILE_VERSION is set by the build"
#endif

namespace {

using Kiv::PluginCore::AppUtils::FileVersionNote;

[[gnu::used, gnu::section(".note.kiv.file-version"), gnu::aligned(4)]]
const FileVersionNote fileVersionNote = {
    sizeof Kiv::PluginCore::AppUtils::FileVersionNoteName, sizeof FileVersionNote::version,
    Kiv::PluginCore::AppUtils::FileVersionNoteType, {'K', 'I', 'V', '\0'}, {KIV_APO_FILE_VERSION}};

}  // namespace
