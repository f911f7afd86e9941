#include "tools/unitsim/RunRecordReader.h"

#include "base/RunRecordFormat.h"

#include <fstream>
#include <sstream>

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parseHex(const std::string& text, std::size_t from, ByteBuffer& out)
{
    if ((text.size() - from) % 2 != 0)
        return false;
    out.clear();
    out.reserve((text.size() - from) / 2);
    for (std::size_t i = from; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

// How many words an event needs at least, after its name.
struct EventShape {
    const char* name;
    std::size_t fields;
};

constexpr EventShape kShapes[] = {
    {"open", 1}, {"flush", 1}, {"timeout", 1}, {"write", 3}, {"read-some", 4}, {"read-exact", 4}, {"close", 0},
    {"end", 0},
    {"usb-device", 4}, {"usb-gone", 2}, {"usb-open", 3}, {"usb-close", 0}, {"usb-claim", 2}, {"usb-release", 2},
    {"usb-alt", 3}, {"usb-control", 4}, {"usb-string", 3}, {"usb-reset", 1},
};

const EventShape* shapeOf(const std::string& name)
{
    for (const EventShape& shape : kShapes)
        if (name == shape.name)
            return &shape;
    return nullptr;
}

// Which fields of an event hold data, to be checked as such.
bool dataFieldsValid(const RecordEvent& event)
{
    RecordedBytes bytes;
    if (event.name == "write")
        return parseRecordedBytes(event.fields[2], bytes);
    if (event.name == "read-some" || event.name == "read-exact")
        return parseRecordedBytes(event.fields[3], bytes) && !bytes.digestOnly;
    if (event.name == "usb-device")
        return parseRecordedBytes(event.fields[3], bytes) && !bytes.digestOnly && bytes.length >= 18;
    if (event.name == "usb-control") {
        RecordedBytes setup;
        return parseRecordedBytes(event.fields[1], setup) && !setup.digestOnly && setup.length == 8 &&
               parseRecordedBytes(event.fields[3], bytes);
    }
    if (event.name == "usb-string")
        return parseRecordedBytes(event.fields[2], bytes) && !bytes.digestOnly;
    return true;
}

// The fields of USB events that hold a libusb result (signed decimal).
bool resultFieldsValid(const RecordEvent& event)
{
    std::size_t at = 0;
    if (event.name == "usb-open" || event.name == "usb-alt")
        at = 2;
    else if (event.name == "usb-claim" || event.name == "usb-release" || event.name == "usb-control" ||
             event.name == "usb-string")
        at = event.name == "usb-control" ? 2 : 1;
    else if (event.name == "usb-reset")
        at = 0;
    else
        return true;
    long long value = 0;
    return parseRecordResult(event.fields[at], value);
}

}  // namespace

bool parseRecordNumber(const std::string& field, unsigned long long& value)
{
    if (field.empty() || field.size() > 18)
        return false;
    std::size_t from = 0;
    int base = 10;
    if (field.size() > 2 && field[0] == '0' && field[1] == 'x') {
        from = 2;
        base = 16;
    }
    value = 0;
    for (std::size_t i = from; i < field.size(); ++i) {
        const int digit = hexDigit(field[i]);
        if (digit < 0 || digit >= base)
            return false;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    return true;
}

bool parseRecordResult(const std::string& field, long long& value)
{
    const bool negative = !field.empty() && field[0] == '-';
    unsigned long long magnitude = 0;
    if (!parseRecordNumber(field.substr(negative ? 1 : 0), magnitude) || field.compare(negative ? 1 : 0, 2, "0x") == 0 ||
        magnitude > 0x7FFFFFFFull)
        return false;
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

bool parseRecordedBytes(const std::string& field, RecordedBytes& out)
{
    out = RecordedBytes{};
    if (field == "-")
        return true;
    const std::string prefix = runrecord::kDigestPrefix;
    if (field.compare(0, prefix.size(), prefix) == 0) {
        const std::size_t colon = field.find(':', prefix.size());
        unsigned long long length = 0;
        ByteBuffer digest;
        if (colon == std::string::npos || !parseRecordNumber(field.substr(prefix.size(), colon - prefix.size()), length) ||
            !parseHex(field, colon + 1, digest) || digest.size() != out.sha256.size() ||
            length <= runrecord::kDigestAbove || length > (1ull << 32))
            return false;
        out.length = static_cast<std::size_t>(length);
        out.digestOnly = true;
        std::copy(digest.begin(), digest.end(), out.sha256.begin());
        return true;
    }
    if (!parseHex(field, 0, out.bytes) || out.bytes.empty())
        return false;
    out.length = out.bytes.size();
    return true;
}

bool readRunRecord(const std::string& text, RunRecordFile& record, std::string& error)
{
    record = RunRecordFile{};
    // Every line is written whole with its line end: a last line without
    // one is what a killed run was writing, and is left out.
    const std::size_t lastEnd = text.rfind('\n');
    std::istringstream in(text.substr(0, lastEnd == std::string::npos ? 0 : lastEnd + 1));
    std::string line;
    std::size_t number = 0;
    // A record written on Windows has CRLF line ends.
    auto getline = [&in](std::string& out) -> bool {
        if (!std::getline(in, out))
            return false;
        if (!out.empty() && out.back() == '\r')
            out.pop_back();
        return true;
    };
    auto fail = [&](const std::string& what) {
        error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    // Header: the magic line with the version, then named lines up to "---".
    if (!getline(line)) {
        number = 1;
        return fail("empty record");
    }
    ++number;
    const std::string magic = std::string(runrecord::kMagic) + " ";
    unsigned long long version = 0;
    if (line.compare(0, magic.size(), magic) != 0 || !parseRecordNumber(line.substr(magic.size()), version))
        return fail("not a miramend record (expected \"" + magic + "VERSION\")");
    if (version != runrecord::kVersion)
        return fail("record format " + std::to_string(version) + " is not known here (this simulator reads " +
                    std::to_string(runrecord::kVersion) + ")");
    record.version = static_cast<unsigned>(version);
    bool headerDone = false;
    while (!headerDone && getline(line)) {
        ++number;
        if (line == runrecord::kHeaderEnd) {
            headerDone = true;
            break;
        }
        const std::size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "program")
            record.program = value;
        else if (key == "command-line")
            record.commandLine = value;
        else if (key == "system")
            record.system = value;
        // Other header lines (started, later additions) are for people.
    }
    if (!headerDone)
        return fail("the header does not end (no \"" + std::string(runrecord::kHeaderEnd) + "\" line)");
    long long last = 0;
    while (getline(line)) {
        ++number;
        if (record.complete)
            return fail("an event after \"end\"");
        RecordEvent event;
        event.line = number;
        std::vector<std::string> parts = words(line);
        unsigned long long micros = 0;
        if (parts.size() < 2 || !parseRecordNumber(parts[0], micros) || parts[0].compare(0, 2, "0x") == 0)
            return fail("expected MICROSECONDS EVENT ...");
        event.micros = static_cast<long long>(micros);
        if (event.micros < last)
            return fail("time goes back");
        last = event.micros;
        event.name = parts[1];
        const EventShape* shape = shapeOf(event.name);
        if (shape == nullptr)
            return fail("unknown event \"" + event.name + "\"");
        event.fields.assign(parts.begin() + 2, parts.end());
        if (event.fields.size() < shape->fields)
            return fail("\"" + event.name + "\" needs " + std::to_string(shape->fields) + " fields");
        const std::size_t nameAt = line.find(event.name);
        event.rest = line.size() > nameAt + event.name.size() + 1 ? line.substr(nameAt + event.name.size() + 1) : "";
        if (!dataFieldsValid(event))
            return fail("bad data in \"" + event.name + "\"");
        if (!resultFieldsValid(event))
            return fail("bad result in \"" + event.name + "\"");
        if (event.name == "end")
            record.complete = true;
        record.events.push_back(std::move(event));
    }
    return true;
}

bool readRunRecordFile(const std::string& path, RunRecordFile& record, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!readRunRecord(text.str(), record, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}
