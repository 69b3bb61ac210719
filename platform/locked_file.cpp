// What the locked shared files do the same on every system: the opening protocol over
// the system's steps (platform/locked_file_steps.h), the object's life, its reads and
// rewrites, and its passage into an output.
#include <optional>
#include <utility>

#include "platform/descriptors.h"
#include "platform/locked_file.h"
#include "platform/locked_file_steps.h"

namespace quorvan {

bool fill_new(native_file file, const std::uint8_t* initial, std::size_t size, const shared_rules& rules) {
    return native_files::write_fully(file, initial, size) &&
           (!rules.content_before_name || native_files::force_data(file));
}

namespace {

// Closes a candidate that is given up.  A file that this open made is removed first, so
// that a failed open leaves no shared file behind that it began: one created here, or
// the still empty target it created through a link.
void abandon(shared_candidate& c, const std::string& name) {
    const std::optional<file_facts> facts = native_files::facts_of(c.file);
    if ((c.created || c.through_link) && facts && (c.created || facts->size == 0)) {
        native_files::unlink_if_same(name, facts->identity);
    }
    native_files::close_checked(c.file);
}

// Whether `name` still leads to the file open as `file`, whose facts are then `facts`.
// A file whose facts cannot be had counts as no longer named.
bool still_named(native_file file, const std::string& name, file_facts& facts) {
    const std::optional<file_facts> found = native_files::facts_of(file);
    if (!found) {
        return false;
    }
    facts = *found;
    return native_files::identity_of_name(name, true) == facts.identity;
}

// The checks once the lock is held and `name` is known to lead to the file: a link must
// still be a trusted one (it may have been swapped since it was first looked at), and
// under owners_only the file must be the running user's, made owner-only.
bool acceptable(const std::string& name, const shared_rules& rules, native_file file, const file_facts& facts,
                const shared_file_steps& steps) {
    const entry_trust trust = steps.trust_of(name);
    if (trust == entry_trust::planted || trust == entry_trust::missing) {
        return false;
    }
    return !rules.owners_only || !facts.regular || steps.made_owners_only(file);
}

}  // namespace

shared_open_result locked_file::open_with(const std::string& name, const shared_rules& rules,
                                          const std::uint8_t* initial, std::size_t initial_size,
                                          const shared_file_steps& steps) {
    for (int attempt = 0; attempt < native_files::max_attempts; ++attempt) {
        shared_candidate c = steps.open_or_create(name, initial, initial_size);
        if (c.retry) {
            continue;  // another run made or removed it meanwhile: that one goes first
        }
        if (c.file == no_file) {
            return {std::nullopt, c.failure};
        }
        if (!c.created && !steps.lock_exclusive(c.file)) {
            abandon(c, name);
            return {};
        }
        file_facts facts;
        if (!still_named(c.file, name, facts)) {
            native_files::close_checked(c.file);  // the previous holder removed or replaced it
            continue;
        }
        if (!acceptable(name, rules, c.file, facts, steps)) {
            abandon(c, name);
            return {};
        }
        if (c.through_link && facts.size == 0) {
            if (!fill_new(c.file, initial, initial_size, rules)) {
                abandon(c, name);
                return {std::nullopt, shared_open_failure::not_creatable};
            }
            c.created = true;
        }
        return {locked_file(c.file, c.created, facts)};
    }
    return {};
}

locked_file::locked_file(native_file file, bool created, const file_facts& facts)
    : file_(file), created_(created), facts_(facts) {}

locked_file::locked_file(locked_file&& other) noexcept
    : file_(std::exchange(other.file_, no_file)), created_(other.created_), facts_(other.facts_) {}

locked_file& locked_file::operator=(locked_file&& other) noexcept {
    if (this != &other) {
        native_files::close_checked(file_);
        file_ = std::exchange(other.file_, no_file);
        created_ = other.created_;
        facts_ = other.facts_;
    }
    return *this;
}

locked_file::~locked_file() {
    native_files::close_checked(file_);
}

bool locked_file::close() {
    return native_files::close_checked(file_);
}

bool locked_file::force_to_disk() {
    return native_files::force_data(file_);
}

read_result locked_file::read_front(std::uint8_t* buffer, std::size_t size) {
    return native_files::read_fully(file_, buffer, size, 0);
}

bool locked_file::rewrite(const std::uint8_t* data, std::size_t size) {
    return native_files::write_fully(file_, data, size, 0) && native_files::truncate_fully(file_, size);
}

output_file locked_file::into_output(const std::string& name) && {
    // The lock lives in the open file (POSIX: the open file description; Windows: the
    // file object), which a duplicate shares: it outlasts the close in commit().  Without
    // a duplicate the lock ends at commit, which only lets another run in sooner.
    const native_file lock = native_files::duplicate(file_);
    return output_file::adopt(std::exchange(file_, no_file), name, facts_, created_, lock);
}

}  // namespace quorvan
