// One line on standard error per request and per scan.
#pragma once

#include <string>

void LogLine(const std::string& line);
