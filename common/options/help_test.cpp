// Golden help texts of both tools' complete option sets, with the tools' own
// groups and usage texts.
#include <gtest/gtest.h>

#include "base/io.h"
#include "common/options/options.h"
#include "zarvodump/options.h"
#include "zarvorestore/options.h"

namespace common::options {
namespace {

// Longest long name plus value name: authenticationDatabase<database-name>
// (37), so descriptions start at column 50 and wrap at 30 characters.
constexpr std::string_view kRestoreHelp = R"golden(Usage:
  zarvorestore <options> <directory or file to restore>

Restore backups generated with zarvodump to a running server.

Specify a database with -d to restore a single database from the target directory,
or use -d and -c to restore a single collection from a single .bson file.

See the zarvorestore page of the ZarvoDB tools documentation for more information.

general options:
      /help                                       print usage
      /version                                    print the tool version and
                                                  exit

verbosity options:
  /v, /verbose:<level>                            more detailed log output
                                                  (include multiple times for
                                                  more verbosity, e.g. -vvvvv,
                                                  or specify a numeric value,
                                                  e.g. --verbose=N)
      /quiet                                      hide all log output

connection options:
  /h, /host:<hostname>                            zarvodb host to connect to
                                                  (setname/host1,host2 for
                                                  replica sets)
      /port:<port>                                server port (can also use
                                                  --host hostname:port)

authentication options:
  /u, /username:<username>                        username for authentication
  /p, /password:<password>                        password for authentication
      /authenticationDatabase:<database-name>     database that holds the
                                                  user's credentials
      /authenticationMechanism:<mechanism>        authentication mechanism to
                                                  use

namespace options:
  /d, /db:<database-name>                         database to use
  /c, /collection:<collection-name>               collection to use

input options:
      /objcheck                                   validate all objects before
                                                  inserting
      /oplogReplay                                replay oplog for
                                                  point-in-time restore
      /oplogLimit:<seconds>[:ordinal]             only include oplog entries
                                                  before the provided Timestamp
      /archive:<filename>                         restore dump from the
                                                  specified archive file.  If
                                                  flag is specified without a
                                                  value, archive is read from
                                                  stdin
      /restoreDbUsersAndRoles                     restore user and role
                                                  definitions for the given
                                                  database
      /dir:<directory-name>                       input directory, use '-' for
                                                  stdin
      /gzip                                       decompress gzipped input

restore options:
      /drop                                       drop each collection before
                                                  import
      /writeConcern:<write-concern>               write concern options e.g.
                                                  --writeConcern majority,
                                                  --writeConcern '{w: 3,
                                                  wtimeout: 500, fsync: true,
                                                  j: true}' (defaults to
                                                  'majority')
      /noIndexRestore                             don't restore indexes
      /noOptionsRestore                           don't restore collection
                                                  options
      /keepIndexVersion                           don't update index version
      /maintainInsertionOrder                     preserve order of documents
                                                  during restoration
  /j, /numParallelCollections:                    number of collections to
                                                  restore in parallel (4 by
                                                  default)
      /numInsertionWorkersPerCollection:          number of insert operations
                                                  to run concurrently per
                                                  collection (1 by default)
      /stopOnError                                stop restoring if an error is
                                                  encountered on insert (off by
                                                  default)
      /bypassDocumentValidation                   bypass document validation
)golden";

// Longest: excludeCollectionsWithPrefix<collection-prefix> (47): column 60,
// width 20, where a long word is cut with a hyphen.
constexpr std::string_view kDumpHelp = R"golden(Usage:
  zarvodump <options>

Export the content of a running server into .bson files.

Specify a database with -d and a collection with -c to only dump that database or collection.

See the zarvodump page of the ZarvoDB tools documentation for more information.

general options:
      /help                                                 print usage
      /version                                              print the tool
                                                            version and exit

verbosity options:
  /v, /verbose:<level>                                      more detailed log
                                                            output (include
                                                            multiple times for
                                                            more verbosity,
                                                            e.g. -vvvvv, or
                                                            specify a numeric
                                                            value, e.g.
                                                            --verbose=N)
      /quiet                                                hide all log output

connection options:
  /h, /host:<hostname>                                      zarvodb host to
                                                            connect to
                                                            (setname/host1,host-
                                                            2 for replica sets)
      /port:<port>                                          server port (can
                                                            also use --host
                                                            hostname:port)

authentication options:
  /u, /username:<username>                                  username for
                                                            authentication
  /p, /password:<password>                                  password for
                                                            authentication
      /authenticationDatabase:<database-name>               database that holds
                                                            the user's
                                                            credentials
      /authenticationMechanism:<mechanism>                  authentication
                                                            mechanism to use

namespace options:
  /d, /db:<database-name>                                   database to use
  /c, /collection:<collection-name>                         collection to use

query options:
  /q, /query:                                               query filter, as a
                                                            JSON string, e.g.,
                                                            '{x:{$gt:1}}'
      /queryFile:                                           path to a file
                                                            containing a query
                                                            filter (JSON)
      /readPreference:<string>|<json>                       specify either a
                                                            preference name or
                                                            a preference json
                                                            object
      /forceTableScan                                       force a table scan

output options:
  /o, /out:<directory-path>                                 output directory,
                                                            or '-' for stdout
                                                            (defaults to 'dump')
      /gzip                                                 compress archive
                                                            our collection
                                                            output with Gzip
      /repair                                               try to recover
                                                            documents from
                                                            damaged data files
                                                            (not supported by
                                                            all storage engines)
      /oplog                                                use oplog for
                                                            taking a
                                                            point-in-time
                                                            snapshot
      /archive:<file-path>                                  dump as an archive
                                                            to the specified
                                                            path. If flag is
                                                            specified without a
                                                            value, archive is
                                                            written to stdout
      /dumpDbUsersAndRoles                                  dump user and role
                                                            definitions for the
                                                            specified database
      /excludeCollection:<collection-name>                  collection to
                                                            exclude from the
                                                            dump (may be
                                                            specified multiple
                                                            times to exclude
                                                            additional
                                                            collections)
      /excludeCollectionsWithPrefix:<collection-prefix>     exclude all
                                                            collections from
                                                            the dump that have
                                                            the given prefix
                                                            (may be specified
                                                            multiple times to
                                                            exclude additional
                                                            prefixes)
  /j, /numParallelCollections:                              number of
                                                            collections to dump
                                                            in parallel (4 by
                                                            default)
)golden";

// Switches on the three optional groups. New registers them after the general and verbosity ones
// in its own order (connection, authentication, namespace), whatever the order of the fields here.
// Leaving one out would remove its block and could also move the description column: without Auth
// the restore text would lose authenticationDatabase, its longest entry, and the descriptions
// would start further left.
constexpr EnabledOptions kAll = {.Auth = true, .Connection = true, .Namespace = true};

// Takes the path of a user who asks for help: --help is parsed along with other options, and
// PrintHelp then runs without force. The arguments start with dashes although the parser is built
// with the Windows syntax and prints slashes, so the assertion on the parse also pins that this
// syntax accepts forms such as --dir=d and -j8.
TEST(OptionsHelpTest, RestoreToolHelp) {
  // Both option sets are declared before opts and are therefore destroyed after it. AddOptions
  // takes them by reference and lets them declare their options on a group handed to the parser,
  // so they should exist for as long as opts is in use.
  zarvorestore::InputOptions in;
  zarvorestore::OutputOptions out;
  // New joins the tool's name, a space and kUsage into the text under "Usage:". In the golden text
  // only the first line of it is indented, and a later line runs past 80 characters: the wrapping
  // applies to option descriptions, not to the usage text.
  auto opts = New("zarvorestore", zarvorestore::kUsage, kAll, flags::Syntax::kWindows);
  // The order of these two calls is the order of the last two blocks. AddOptions makes each
  // heading from Name() followed by " options", so "input options" and "restore options" also pin
  // the names the two classes return.
  opts->AddOptions(in);
  opts->AddOptions(out);
  // Values given beside --help change nothing in it.
  ASSERT_TRUE(
      opts->Parse(std::vector<std::string>{"--help", "--writeConcern=1", "-j8", "--dir=d", "-h", "host", "extra"}));
  // In the parse above -h takes "host" as its value, because it is the short form of --host; the
  // help switch has no short form, so the long --help alone sets the flag read next.
  base::StringWriter w;
  // With force false the text is written only if the parse has set General->Help, and that flag is
  // also the return value. Had --help been missed, w would stay empty and the comparison below
  // would fail too.
  EXPECT_TRUE(opts->PrintHelp(false, w));
  // Options handled by parseHiddenOption, such as --numThreads, belong to no group and so must not
  // show up in this text. A new entry longer than 37 characters (long name plus value name) shifts
  // the whole description column: one of 40 would put it at 40 + 13 = 53 and leave 80 - 53 = 27
  // characters per line, so nearly the whole golden text would need new line breaks.
  EXPECT_EQ(w.str(), kRestoreHelp);
}

// Covers the other way into PrintHelp: nothing is parsed, so --help was not given and the text is
// printed because the caller forces it. Registration through New and AddOptions is enough to
// produce the complete help.
TEST(OptionsHelpTest, DumpToolHelp) {
  zarvodump::InputOptions in;
  zarvodump::OutputOptions out;
  // The first five blocks hold the same options as in the restore help, yet their lines break
  // elsewhere, because one column is computed over the tool's complete option set. The longest
  // entry here has 28 + 19 = 47 characters, ten more than the restore tool's, so the shared
  // descriptions get ten characters less per line.
  auto opts = New("zarvodump", zarvodump::kUsage, kAll, flags::Syntax::kWindows);
  opts->AddOptions(in);
  // Has to come before the help is printed, since this set holds the longest entry. Without it the
  // groups registered earlier would be laid out differently as well.
  opts->AddOptions(out);
  base::StringWriter w;
  // The result tells whether the user asked for help, not whether something was printed: it is
  // false here although w receives the full text.
  EXPECT_FALSE(opts->PrintHelp(true, w));
  // The narrow column pins how full lines are wrapped. A line followed by more text breaks at a
  // space within its first 20 characters, so it holds at most 19: "preference name or a" is
  // exactly 20 long, and its "a" moves down. The last line may use all 20, as "(defaults to
  // 'dump')" does. Where there is no space to break at, 19 characters and a hyphen are written, so
  // "(setname/host1,host2" becomes "(setname/host1,host-" and "2".
  EXPECT_EQ(w.str(), kDumpHelp);
}

// The same layout in the POSIX syntax: long names after two dashes, values
// after "=", and the description column one character further:
// verbose<level> (14) + 4 + 5 + 3 + 2 = 28.
TEST(OptionsHelpTest, PosixSyntaxHelp) {
  // New leaves Auth and Namespace null here, so their blocks are absent, while the general and
  // verbosity groups are registered in any case. Both host<hostname> and verbose<level> are 14
  // characters long, so shortening just one of them would not move the column.
  auto opts = New("tool", "<options>", {.Connection = true}, flags::Syntax::kPosix);
  // Reads the parser's text directly, the same string PrintHelp would write. Descriptions start at
  // column 28 and have 80 - 28 = 52 characters, so the verbose text takes three lines here against
  // five in the restore help and eight in the dump help.
  EXPECT_EQ(opts->Parser().Help(),
            "Usage:\n"
            "  tool <options>\n"
            "\n"
            "general options:\n"
            "      --help                print usage\n"
            "      --version             print the tool version and exit\n"
            "\n"
            "verbosity options:\n"
            "  -v, --verbose=<level>     more detailed log output (include multiple times\n"
            "                            for more verbosity, e.g. -vvvvv, or specify a\n"
            "                            numeric value, e.g. --verbose=N)\n"
            "      --quiet               hide all log output\n"
            "\n"
            "connection options:\n"
            "  -h, --host=<hostname>     zarvodb host to connect to (setname/host1,host2 for\n"
            "                            replica sets)\n"
            "      --port=<port>         server port (can also use --host hostname:port)\n");
}

}  // namespace
}  // namespace common::options
