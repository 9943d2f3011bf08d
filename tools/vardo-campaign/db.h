// One SQLite file per campaign (or per shard): the plan it belongs to, one row per finished
// run, and the sessions that made them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/vardo-campaign/outcome.h"
#include "tools/vardo-campaign/plan.h"

struct sqlite3;

namespace vardo::campaign {

struct Row {
    int64_t id = 0, point = 0;
    uint64_t seed = 0;
    std::string inputs;   // "name=value" lines
    std::string command;  // the vardo-sim command line that repeats the run
    Outcome o;
};

class Db {
  public:
    // Opens (creating) the file and locks it against a second campaign. Throws
    // std::runtime_error with a message fit for the user.
    explicit Db(const std::string& path, bool create = true);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Binds an empty database to a plan (and shard), or checks that it belongs to it.
    void bind(const Plan& plan, const std::string& shard, int64_t total);
    std::map<std::string, std::string> meta() const;
    void set_meta(const std::string& key, const std::string& value);
    std::set<int64_t> done() const;
    void insert(const Row& r);  // one transaction: the row is on disk when it returns
    std::vector<Row> rows() const;
    void add_session(double wall_s, int64_t runs, int jobs);
    // Wall time and runs of every session.
    void sessions(double* wall_s, int64_t* runs, int* jobs) const;
    // Runs `f` in one transaction: all of its writes, or none.
    void transaction(const std::function<void()>& f);
    const std::string& path() const { return path_; }
    sqlite3* raw() { return db_; }

  private:
    void exec(const std::string& sql);
    void open_db(bool create);
    std::string path_;
    sqlite3* db_ = nullptr;
    int lock_fd_ = -1;
};

std::string inputs_text(const Run& r);
std::string command_line(const std::string& sim, const Run& r);
// Writes every row as CSV; throws std::runtime_error when the file cannot be written.
void export_csv(const Db& db, const std::string& path);

}  // namespace vardo::campaign
