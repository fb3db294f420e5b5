#pragma once
// Runs a program to its end, as an operator would from a shell, and keeps what it printed.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace ostrel::test {

struct Ran {
    int status = -1;  // the exit status; -1 when the program did not exit by itself
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env;  // set for the run
    std::vector<std::string> unset;                          // removed for the run
    std::string input;                                       // standard input, then its end
    std::filesystem::path cwd;                               // the temporary folder when empty

    RunOptions& set(std::string name, std::string value) {
        env.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    RunOptions& without(std::string name) {
        unset.push_back(std::move(name));
        return *this;
    }
    RunOptions& with_input(std::string text) {
        input = std::move(text);
        return *this;
    }
    RunOptions& in(std::filesystem::path folder) {
        cwd = std::move(folder);
        return *this;
    }
};

inline std::string shell_quoted(const std::string& word) {
    std::string out(1, '\'');
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

inline Ran run_program(const std::string& program, const std::vector<std::string>& args,
                       const RunOptions& options = {}) {
    TempDir io;
    std::string line;
    auto word = [&](std::string_view text) {
        line += ' ';
        line += text;
    };
    line += "cd";
    word(shell_quoted((options.cwd.empty() ? io.path() : options.cwd).string()));
    word("|| exit 99;");
    for (const auto& name : options.unset) {
        word("unset");
        word(name);
        line += ';';
    }
    word("env");
    for (const auto& [name, value] : options.env) word(shell_quoted(name + "=" + value));
    word(shell_quoted(program));
    for (const auto& a : args) word(shell_quoted(a));
    write_text(io / "in", options.input);
    word("<");
    line += shell_quoted((io / "in").string());
    word(">");
    line += shell_quoted((io / "out").string());
    word("2>");
    line += shell_quoted((io / "err").string());
    int raw = std::system(line.c_str());
    Ran ran;
    if (raw != -1 && WIFEXITED(raw)) ran.status = WEXITSTATUS(raw);
    ran.out = read_text(io / "out");
    ran.err = read_text(io / "err");
    return ran;
}

}  // namespace ostrel::test
