// link_args.cpp: the command lines of tessel_link, read with CLI11, and the settings files that
// --config names. CLI11 splits the arguments into options, their values and positionals; the
// checks of the values and their messages stay with the commands (number(), parse_shared, ...).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <CLI/CLI.hpp>

#include "link_tool.h"

namespace tessel::link::tool {

const std::vector<SettingSpec> kLinkSettings = {
    {"key", true},   {"sample", true},  {"profile"},  {"wire"},     {"tag-len"},
    {"format"},      {"stream-id"},     {"frame"},    {"loss"},     {"burst"},
    {"delivery"},    {"repair"},        {"batch"},    {"window"},   {"max-frame"},
    {"frame-version"}, {"recent"},
};

OptionSpecs options_of(std::initializer_list<const OptionSpecs *> groups) {
    OptionSpecs all;
    for (const OptionSpecs *g : groups) all.insert(all.end(), g->begin(), g->end());
    return all;
}

namespace {

const SettingSpec *setting_named(std::string_view name) {
    for (const SettingSpec &s : kLinkSettings)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace

Args::Args(std::string_view command, int argc, char **argv, const OptionSpecs &options, const std::string &help)
    : command_(command) {
    CLI::App app;
    app.set_help_flag("-h,--help");
    // Unknown options are left over rather than thrown, so that their message names them.
    app.allow_extras();
    std::vector<std::pair<const OptionSpec *, CLI::Option *>> declared;
    for (const OptionSpec &o : options) {
        const std::string name = "--" + std::string(o.name);
        // Exactly one value: a list would take "--" as its end rather than the options'.
        CLI::Option *opt = o.flag ? app.add_flag(name) : app.add_option(name)->expected(1);
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        declared.emplace_back(&o, opt);
        given_.push_back(Given{std::string(o.name), o.flag, o.refused != nullptr, false, {}});
    }
    app.add_option("positionals", positional_);
    // CLI11 takes the arguments last first.
    std::vector<std::string> raw;
    for (int i = argc - 1; i >= 0; --i) raw.emplace_back(argv[i]);
    try {
        app.parse(raw);
    } catch (const CLI::CallForHelp &) {
        std::fputs(help.c_str(), stdout);
        done_ = true;
        return;
    } catch (const CLI::ArgumentMismatch &) {
        // An option takes the next argument whatever it is, so one lacks its value only at the end.
        const std::string last = argv[argc - 1];
        fail(last.substr(0, last.find('=')) + " needs a value");
        return;
    } catch (const CLI::ParseError &e) {
        fail(e.what());
        return;
    }
    for (const std::string &extra : app.remaining()) {
        if (extra == "--") continue;
        fail((extra.size() > 1 && extra[0] == '-' ? "unknown option '" : "unexpected argument '") + extra + "'");
        return;
    }
    for (std::size_t i = 0; i < declared.size(); ++i) {
        const auto &[spec, opt] = declared[i];
        Given &g = given_[i];
        if (opt->count() == 0) continue;
        if (spec->refused != nullptr) {
            fail(spec->refused);
            return;
        }
        g.present = true;
        const std::vector<std::string> &results = opt->results();
        if (g.flag) {
            // CLI11 takes "--flag=VALUE" as a value for the flag: none is given here.
            for (const std::string &r : results)
                if (r != "true") {
                    fail("--" + g.name + " takes no value");
                    return;
                }
        } else if (results.empty() || results.back().empty() || results.back().starts_with("--")) {
            // "--key --verbose" lacks the key rather than naming a file "--verbose" (a file whose
            // name starts so is "./--x").
            fail("--" + g.name + " needs a value");
            return;
        } else {
            g.value = results.back();
        }
    }
    if (const Given *config = lookup("config"); config != nullptr && config->present) read_settings(config->value);
}

// The file holds "name = value" lines (CLI11's reader: '#' starts a comment, a value with spaces
// is quoted). An unknown name, a name set twice, a value missing or more than one value are
// usage errors; a setting of the other end is passed over.
void Args::read_settings(const std::string &path) {
    if (path == "-") {
        fail("--config needs a file: standard input carries the data");
        return;
    }
    const auto text = read_whole(command_, path);
    if (!text) {
        status_ = kFileError;
        done_ = true;
        return;
    }
    std::istringstream in(std::string(text->begin(), text->end()));
    std::vector<CLI::ConfigItem> items;
    try {
        items = CLI::ConfigTOML().from_config(in);
    } catch (const CLI::ParseError &e) {
        fail(path + ": " + e.what());
        return;
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::vector<std::string> seen;
    for (const CLI::ConfigItem &item : items) {
        if (!item.parents.empty()) {
            fail(path + ": '[" + item.parents.front() + "]': a settings file has no sections");
            return;
        }
        const std::string &name = item.name;
        Given *g = lookup(name);
        const SettingSpec *s = setting_named(name);
        if (s == nullptr) {
            fail(path + (g != nullptr && !g->refused && name != "config"
                             ? ": '" + name + "' is not a setting: give --" + name + " on the command line"
                             : ": unknown setting '" + name + "'"));
            return;
        }
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
            fail(path + ": '" + name + "' is set twice");
            return;
        }
        seen.push_back(name);
        if (item.inputs.size() != 1 || item.inputs.front().empty()) {
            fail(path + ": '" + name + "' " +
                 (item.inputs.size() > 1 ? "holds more than one value: set twice, or a value with spaces or commas "
                                           "that is not quoted"
                                         : "needs a value"));
            return;
        }
        // Not an option of this command: a setting of the other end. Given on the command line:
        // that value stands.
        if (g == nullptr || g->refused || g->present) continue;
        std::string value = item.inputs.front();
        if (s->path && value != "-" && value.front() != '/') value = dir + value;
        g->present = true;
        g->value = value;
    }
}

void Args::fail(const std::string &message) {
    if (status_ == kOk) {
        error(command_, message);
        std::fprintf(stderr, "Try 'tessel link %s --help'.\n", command_.c_str());
    }
    status_ = kUsage;
    done_ = true;
}

Args::Given *Args::lookup(std::string_view name) {
    for (Given &g : given_)
        if (g.name == name) return &g;
    return nullptr;
}

const Args::Given &Args::find(std::string_view name) const {
    for (const Given &g : given_)
        if (g.name == name) return g;
    std::fprintf(stderr, "tessel link %s: internal error: option --%.*s is not declared\n", command_.c_str(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
}

bool Args::flag(std::string_view name) const { return find(name).present; }

bool Args::has(std::string_view name) const { return find(name).present; }

std::optional<std::string> Args::value(std::string_view name) const {
    const Given &g = find(name);
    if (!g.present) return std::nullopt;
    return g.value;
}

bool Args::finish(std::size_t max_positionals) {
    if (ok() && positional_.size() > max_positionals)
        fail("unexpected argument '" + positional_[max_positionals] + "'");
    return ok();
}

}  // namespace tessel::link::tool
