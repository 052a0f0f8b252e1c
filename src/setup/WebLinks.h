// The About page's links: a web address or a mail address opened by the
// desktop's handler (xdg-open), started with an argument vector, never
// through a shell command line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/KdTypes.h"

namespace tarnell {

// "http://" goes in front of a text that begins with neither "http" nor "www"
// (any case); raises nothing.
void OpenUrl(const WideString& url);
// Opens "mailto:" + address; raises nothing.
void MailTo(const WideString& address);

// What runs the opener: by default posix_spawnp of argv[0]; tests record it.
using TProgramStarter = std::function<void(const std::vector<std::string>& argv)>;
void SetProgramStarter(TProgramStarter starter);

}  // namespace tarnell
