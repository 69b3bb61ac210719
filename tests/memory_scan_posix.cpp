/*
 * Reads another process's memory, or this one's, through the text and memory files under /proc. A
 * search first lists the mappings, then reads each readable one in overlapping pieces into a
 * private buffer and hands every piece to the shared matcher, which adds addresses to the result.
 * Failures to open or map are reported in the result instead of thrown. Two smaller queries parse
 * the same directory for a mapping's flags and for the amount of locked memory.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "memory_scan.h"
#include "memory_scan_piece.h"

namespace quorvan::testing {
namespace {

// Process 0 stands for the caller: 0 and "mem" give /proc/self/mem, while 42 and "maps" give
// /proc/42/maps.
std::string proc_path(int pid, const char* name) {
    return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + name;
}

struct mapping {
    std::uintptr_t begin;
    std::uintptr_t end;
    bool readable;
};

std::vector<mapping> mappings_of(std::istream& maps) {
    std::vector<mapping> found;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        fields >> range >> permissions;
        // A line starts like "00400000-0040b000 r-xp": two hexadecimal addresses, the end
        // exclusive, then the permissions, whose first letter tells whether it is readable.
        const std::size_t dash = range.find('-');
        if (dash == std::string::npos || permissions.empty()) {
            continue;
        }
        found.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                         std::stoull(range.substr(dash + 1), nullptr, 16), permissions[0] == 'r'});
    }
    return found;
}

}  // namespace

memory_search search_memory(int pid, const std::vector<const masked_pattern*>& patterns) {
    memory_search result;
    // Done before anything can fail, so there is one list per pattern even in an error result, and
    // the matcher can index it.
    result.found.resize(patterns.size());
    std::ifstream maps(proc_path(pid, "maps"));
    const int mem = open(proc_path(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (!maps || mem < 0) {
        result.why = "cannot open " + proc_path(pid, "mem") + ": " + std::strerror(errno);
        if (mem >= 0) {
            close(mem);
        }
        return result;
    }
    // Listed before the read buffer is mapped, so a scan of this process does not go through its
    // own buffer.
    const std::vector<mapping> regions = mappings_of(maps);
    const std::size_t longest = longest_of(patterns);
    void* mapped =
        mmap(nullptr, scan_piece + longest, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        close(mem);
        result.why = "no memory to read into";
        return result;
    }
    auto* buffer = static_cast<std::uint8_t*>(mapped);
    bool any_read = false;
    for (const mapping& region : regions) {
        if (!region.readable) {
            continue;
        }
        // Each read reaches up to the longest pattern's length into the next piece, but the step
        // is one piece. The matcher accepts starts in the first piece only, so nothing is reported
        // twice.
        for (std::uintptr_t at = region.begin; at < region.end; at += scan_piece) {
            const std::size_t want = std::min<std::uintptr_t>(scan_piece + longest, region.end - at);
            const ssize_t got = pread(mem, buffer, want, static_cast<off_t>(at));
            if (got <= 0) {
                break;  // a mapping the kernel does not hand out ([vvar], device memory)
            }
            any_read = true;
            search_piece(buffer, static_cast<std::size_t>(got), at, patterns, result);
        }
    }
    munmap(mapped, scan_piece + longest);
    close(mem);
    result.readable = any_read;
    if (!any_read) {
        result.why = "no page of " + proc_path(pid, "mem") + " could be read";
    }
    return result;
}

std::set<std::string> mapping_flags(int pid, std::uintptr_t address) {
    std::ifstream smaps(proc_path(pid, "smaps"));
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        // Recognises a mapping's header line, where only hexadecimal digits precede the first dash
        // and the dash precedes the first space. The lines that follow describe that mapping until
        // the next header.
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            const std::uintptr_t begin = std::stoull(line.substr(0, dash), nullptr, 16);
            const std::uintptr_t end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
            inside = begin <= address && address < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            std::istringstream words(line.substr(8));
            std::set<std::string> flags;
            for (std::string flag; words >> flag;) {
                flags.insert(flag);
            }
            return flags;
        }
    }
    // Also reached when the file cannot be opened, as the first getline then fails.
    return {};
}

long locked_kib(int pid) {
    std::ifstream status(proc_path(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmLck:", 0) == 0) {
            // The number parser skips the blanks after the label and stops before the unit, so
            // "VmLck: 64 kB" gives 64.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

}  // namespace quorvan::testing
