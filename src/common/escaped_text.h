// Names and reasons as qivtool prints them: no byte of a file's name can
// move the cursor, end a line or change a terminal's state.
#pragma once

#include <string>

// `text` as a JSON string, quotes included. Bytes that are not UTF-8 (a
// Latin-1 name on Linux) are written as the escapes \udc80 to \udcff, as
// Python's surrogateescape reads them back; control characters (C0, DEL
// and C1) as \u00XX.
std::string jsonString(const std::string& text);

// `text` for a line of text: control characters and bytes that are not
// UTF-8 escaped as jsonString escapes them; quotes and backslashes as they
// are.
std::string printableText(const std::string& text);
