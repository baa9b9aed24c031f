// Writing a fatal signal's record inside the handler, and turning its raw frames into backtrace text at the next
// start. Everything on the handler's side works in static buffers and calls only async-signal-safe functions.
#include "core/signal_crash_record.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/app_version.h"
#include "core/thread_name.h"
#include "core/utf8.h"

namespace tessel {

namespace {

constexpr int MAX_FRAMES = 64;
constexpr std::size_t MODULE_PATH_MAX = 512;

// Static storage: the handler runs at most once at a time (the caller guarantees it).
void* FRAME_ADDRESSES[MAX_FRAMES];
char FRAME_MODULES[MAX_FRAMES][MODULE_PATH_MAX];
std::uintptr_t FRAME_OFFSETS[MAX_FRAMES];
char MAPS_CHUNK[16 * 1024];
char MAPS_LINE[1024];
char BASE_PATH[MODULE_PATH_MAX];
std::uintptr_t BASE_START = 0;
char FOLDER[4096];
char RECORD[64 * 1024];

// A bounded line under construction; what does not fit is cut, and the closing text is always reserved.
struct LineWriter {
    char* out;
    std::size_t capacity;
    std::size_t size = 0;

    void raw(const char* text, std::size_t n) {
        for (std::size_t i = 0; i < n && size < capacity; ++i) out[size++] = text[i];
    }
    void raw(const char* text) { raw(text, std::strlen(text)); }
    void decimal(std::uint64_t value) {
        char digits[24];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0 && size < capacity) out[size++] = digits[--n];
    }
    void hex(std::uintptr_t value) {
        raw("0x");
        char digits[2 * sizeof value];
        std::size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        while (n > 0 && size < capacity) out[size++] = digits[--n];
    }
    // JSON string content: quotes, backslashes and control bytes escaped; bytes that are not well-formed UTF-8 become
    // U+FFFD, so one odd file name cannot make the whole crash log unreadable.
    void escaped(const char* text) {
        const std::string_view view(text);
        for (std::size_t i = 0; i < view.size();) {
            const char c = view[i];
            if (c == '"' || c == '\\') {
                const char pair[2] = {'\\', c};
                raw(pair, 2);
                ++i;
            } else if (c == '\n') {
                raw("\\n");
                ++i;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                raw("\\u00");
                const char pair[2] = {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 0xF]};
                raw(pair, 2);
                ++i;
            } else if (const std::size_t length = decode_utf8_at(view, i).length; length == 0) {
                raw("\\ufffd");
                ++i;
            } else {
                raw(text + i, length);
                i += length;
            }
        }
    }
};

std::uintptr_t parse_hex(const char*& p) {
    std::uintptr_t value = 0;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') value = value * 16 + static_cast<std::uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f') value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
        else break;
    }
    return value;
}

void skip_field(const char*& p) {
    while (*p != ' ' && *p != 0) ++p;
    while (*p == ' ') ++p;
}

void copy_path(char* to, const char* from) {
    std::size_t n = 0;
    while (from[n] != 0 && n + 1 < MODULE_PATH_MAX) {
        to[n] = from[n];
        ++n;
    }
    to[n] = 0;
}

// One line of /proc/self/maps ("start-end perms offset dev inode path"): frames inside it get its file and their
// offset from the file's load base (the start of its mapping at file offset 0), which is what addr2line reads.
void place_frames_in(const char* line, int frames) {
    const char* p = line;
    const std::uintptr_t start = parse_hex(p);
    if (*p++ != '-') return;
    const std::uintptr_t end = parse_hex(p);
    skip_field(p);  // the end's rest and the permissions
    skip_field(p);
    const std::uintptr_t file_offset = parse_hex(p);
    skip_field(p);
    skip_field(p);  // device
    skip_field(p);  // inode
    if (*p != '/') return;  // anonymous, stack, vdso: frames there keep their bare address
    if (file_offset == 0) {
        copy_path(BASE_PATH, p);
        BASE_START = start;
    }
    // Later mappings of a file count from where its first one was loaded.
    const bool same_file = std::strncmp(BASE_PATH, p, MODULE_PATH_MAX - 1) == 0;
    const std::uintptr_t base = same_file ? BASE_START : start - file_offset;
    for (int i = 0; i < frames; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(FRAME_ADDRESSES[i]);
        if (address < start || address >= end || FRAME_MODULES[i][0] != 0) continue;
        copy_path(FRAME_MODULES[i], p);
        FRAME_OFFSETS[i] = address - base;
    }
}

void locate_frames(int frames) {
    BASE_PATH[0] = 0;
    for (int i = 0; i < frames; ++i) FRAME_MODULES[i][0] = 0;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t line_size = 0;
    for (;;) {
        const ssize_t got = ::read(fd, MAPS_CHUNK, sizeof MAPS_CHUNK);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (MAPS_CHUNK[i] != '\n') {
                if (line_size + 1 < sizeof MAPS_LINE) MAPS_LINE[line_size++] = MAPS_CHUNK[i];
                continue;
            }
            MAPS_LINE[line_size] = 0;
            place_frames_in(MAPS_LINE, frames);
            line_size = 0;
        }
    }
    ::close(fd);
}

// mkdir for every folder above the file, as far as it goes; the open then fails on its own if one is missing.
void make_folders(const char* path) {
    std::size_t n = 0;
    while (path[n] != 0 && n + 1 < sizeof FOLDER) {
        FOLDER[n] = path[n];
        if (n > 0 && FOLDER[n] == '/') {
            FOLDER[n] = 0;
            ::mkdir(FOLDER, 0700);
            FOLDER[n] = '/';
        }
        ++n;
    }
}

}  // namespace

const char* signal_thread_label() {
    const char* name = current_thread_name_signal_safe();
    if (name[0] != 0) return name;
    if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
    return "<unnamed>";
}

void prepare_signal_crash_record() {
    void* warm[1];
    (void)::backtrace(warm, 1);
}

const char* fatal_signal_name(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    }
    return "signal";
}

void write_signal_crash_record(const char* path, int signal, int held) {
    const int frames = ::backtrace(FRAME_ADDRESSES, MAX_FRAMES);
    locate_frames(frames);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t ts = now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;

    // The closing text is reserved, so a cut list of frames still leaves a whole JSON line.
    constexpr std::size_t CLOSING = 1024;
    LineWriter line{RECORD, sizeof RECORD - CLOSING};
    line.raw("{\"frames\":[");
    for (int i = 0; i < frames; ++i) {
        const std::size_t before = line.size;
        if (i > 0) line.raw(",");
        line.raw("\"");
        if (FRAME_MODULES[i][0] != 0) {
            line.escaped(FRAME_MODULES[i]);
            line.raw("+");
            line.hex(FRAME_OFFSETS[i]);
        } else {
            line.hex(reinterpret_cast<std::uintptr_t>(FRAME_ADDRESSES[i]));
        }
        line.raw("\"");
        if (line.size == line.capacity) {  // this frame did not fit whole: drop it and stop
            line.size = before;
            break;
        }
    }
    line.capacity = sizeof RECORD;
    line.raw("],\"message\":\"panicked at <signal>:0:0:\\nfatal signal ");
    line.raw(fatal_signal_name(signal));
    line.raw("\",\"thread\":\"");
    line.escaped(signal_thread_label());
    line.raw("\",\"ts\":");
    line.decimal(ts);
    line.raw(",\"version\":\"");
    line.raw(APP_VERSION.data(), APP_VERSION.size());
    line.raw("\"}\n");

    make_folders(path);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // One write of the whole line: records of other processes never interleave within it.
    if (fd >= 0) {
        (void)!::write(fd, RECORD, line.size);
        ::close(fd);
    } else if (held >= 0) {
        (void)!::write(held, RECORD, line.size);
    }
}

void complete_signal_crash_record(nlohmann::json& record) {
    if (!record.is_object() || record.contains("backtrace")) return;
    const auto frames = record.find("frames");
    if (frames == record.end() || !frames->is_array()) return;
    std::string backtrace;
    std::size_t index = 0;
    for (const nlohmann::json& frame : *frames) {
        backtrace += (index < 10 ? " " : "") + std::to_string(index) + "# " + (frame.is_string() ? frame.get<std::string>() : frame.dump()) + "\n";
        ++index;
    }
    record.erase(frames);
    record["backtrace"] = std::move(backtrace);
}

}  // namespace tessel
