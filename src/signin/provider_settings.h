// Sign-in provider settings given at run time, so that a distributor or user can supply
// their own registered client without rebuilding: <APPDATA>/Ferrowind/oauth.json.
#pragma once

#include <filesystem>

#include "core/command_types.h"

namespace signin {

// {"redirectUri": ..., "google": {...}, "microsoft": {...}}; each provider may set
// "clientId", "clientSecret", "redirectUri", "authorizationEndpoint", "tokenEndpoint".
// The answer holds each provider with its redirect address filled in and texts only;
// an endpoint that is not https (or http to this machine) is left out.
//
// The file holds client secrets, so it is read only when it is a regular file (not a
// link) owned by the user that no one else may read or write; otherwise, and when it
// is missing or is no JSON object, the answer is an empty object, with one line on
// standard error for a file that was refused (never its content).
common::json read_provider_settings(const std::filesystem::path& file);

// <APPDATA>/Ferrowind/oauth.json; empty when there is no configuration folder.
std::filesystem::path provider_settings_path();

// Reads the file once; later calls answer what was read then.
const common::json& provider_settings();

// The body of oauth_provider_settings: provider_settings() and, under "file", the path
// of the settings file (whether or not it exists).
core::CommandResult oauth_provider_settings();

}  // namespace signin
