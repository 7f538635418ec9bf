#pragma once
// The application's one error type. Its display text is what a failing command answers and what
// callers put after their own step texts; its debug form adds the chain of causes for the log.

#include <string>
#include <vector>

#include "common/result.h"

namespace veko {

// A database error as the storage layer reports it: SQLite's text and result code.
struct DbError {
    std::string text;
    int code = 0;           // the primary or extended SQLite result code; 0 when not from SQLite
    std::vector<std::string> causes;  // further underlying causes, outermost first

    const std::string& display() const { return text; }
};

class CommonError {
public:
    enum class Kind { General, Database, Request, TokenExpired };

    CommonError() = default;
    // Implicit, so a storage failure can be passed up unchanged.
    CommonError(DbError db) : kind_(Kind::Database), text_(db.text), db_(std::move(db)) {}

    static CommonError general(std::string message, std::vector<std::string> causes = {});
    static CommonError request(std::string message);
    static CommonError token_expired();

    // "step: <cause's display text>", carrying the cause's chain (the general variant).
    static CommonError wrap(const std::string& step, const CommonError& cause);
    static CommonError wrap(const std::string& step, const DbError& cause);
    static CommonError wrap(const std::string& step, const std::string& cause_text);

    Kind kind() const { return kind_; }
    const DbError* database_error() const { return kind_ == Kind::Database ? &db_ : nullptr; }

    std::string display() const;
    // The display text, an empty line, then "Caused by:" and a tab-indented line per cause.
    std::string debug() const;
    // Underlying causes, outermost first (what debug() lists).
    std::vector<std::string> causes() const;

private:
    Kind kind_ = Kind::General;
    std::string text_;
    std::vector<std::string> causes_;  // for the general variant
    DbError db_;
};

template <typename T>
using CResult = Result<T, CommonError>;

}  // namespace veko
