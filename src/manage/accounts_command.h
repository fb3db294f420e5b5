#pragma once
// One `accounts` subcommand as the command line gave it. Texts stay exactly as typed:
// quotas, computer counts and days are read by the accounts module when the command runs.

#include <optional>
#include <string>
#include <variant>

namespace ostrel::manage {

struct List {
    bool json = false;
};
struct Add {
    std::string name;
    std::optional<std::string> password;
    bool token = false;
    std::string note;  // empty when --note is not given
    std::optional<std::string> quota;
};
struct SetPassword {
    std::string name;
    std::optional<std::string> password;
};
struct SetQuota {
    std::string name;
    std::string quota;
};
struct SetNote {
    std::string name;
    std::string note;
};
struct SetComputers {
    std::string name;
    std::string computers;
};
struct SetExpires {
    std::string name;
    std::string day;
};
struct Suspend {
    std::string name;
};
struct Reinstate {
    std::string name;
};
struct Remove {
    std::string name;
};
struct Computers {
    std::optional<std::string> name;
};
struct Revoke {
    std::string name;
    std::string computer;
};
struct RemoveComputer {
    std::string name;
    std::string computer;
    bool yes = false;
};
struct RemoveArchive {
    std::string name;
    std::string archive;
    bool yes = false;
};
struct LetGo {
    std::string name;
};

using AccountsCommand = std::variant<List, Add, SetPassword, SetQuota, SetNote, SetComputers,
                                     SetExpires, Suspend, Reinstate, Remove, Computers, Revoke,
                                     RemoveComputer, RemoveArchive, LetGo>;

}  // namespace ostrel::manage
