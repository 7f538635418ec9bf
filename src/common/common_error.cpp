/*
 * Builds errors and turns them into text. Wrapping makes a new general error whose text puts the
 * step before the cause's text and whose chain starts with that cause, so repeated wrapping keeps
 * the outermost cause first. The debug form joins the display text and the chain, both chosen by
 * kind.
 */
#include "common/common_error.h"

namespace veko {

CommonError CommonError::general(std::string message, std::vector<std::string> causes) {
    CommonError e;
    e.kind_ = Kind::General;
    e.text_ = std::move(message);
    e.causes_ = std::move(causes);
    return e;
}

CommonError CommonError::request(std::string message) {
    CommonError e;
    e.kind_ = Kind::Request;
    e.text_ = std::move(message);
    return e;
}

CommonError CommonError::token_expired() {
    CommonError e;
    e.kind_ = Kind::TokenExpired;
    return e;
}

// With step "load", a general error "open: no file" caused by "no file" becomes "load: open: no
// file" with the chain "open: no file", "no file".
CommonError CommonError::wrap(const std::string& step, const CommonError& cause) {
    std::vector<std::string> chain{cause.display()};
    for (auto& c : cause.causes()) chain.push_back(c);
    return general(step + ": " + cause.display(), std::move(chain));
}

// The result is of the general kind, so database_error() gives nullptr on it and the SQLite code
// is not carried over.
CommonError CommonError::wrap(const std::string& step, const DbError& cause) {
    std::vector<std::string> chain{cause.text};
    chain.insert(chain.end(), cause.causes.begin(), cause.causes.end());
    return general(step + ": " + cause.text, std::move(chain));
}

CommonError CommonError::wrap(const std::string& step, const std::string& cause_text) {
    return general(step + ": " + cause_text, {cause_text});
}

std::string CommonError::display() const {
    switch (kind_) {
        case Kind::General: return text_;
        case Kind::Database: return "Database error: " + db_.text;
        case Kind::Request: return "Request error: " + text_;
        case Kind::TokenExpired: return "Token expired";
    }
    return text_;
}

std::vector<std::string> CommonError::causes() const {
    switch (kind_) {
        case Kind::General: return causes_;
        case Kind::Database: {
            std::vector<std::string> chain{db_.text};
            chain.insert(chain.end(), db_.causes.begin(), db_.causes.end());
            return chain;
        }
        // Request and expired-token errors have no chain, so debug() gives their display text
        // alone.
        default: return {};
    }
}

std::string CommonError::debug() const {
    std::string out = display();
    auto chain = causes();
    if (chain.empty()) return out;
    out += "\n\n";
    for (const auto& cause : chain) {
        out += "Caused by:\n\t";
        out += cause;
        out += '\n';
    }
    return out;
}

}  // namespace veko
