"""The tool's words as its own tables hold them: how a run ends, the checksum choices, the
record's fields. Generated from the C++ tables; tests/runs/VocabularyTest.cpp fails when they
differ and prints this file anew."""

# (exit code, result word, the word its result event carries or None, class, retryable)
OUTCOMES = (
    (0, "ok", "ok", "passed", False),
    (1, "record failed", "record failed", "passed", False),
    (2, "usage", None, "refused", False),
    (3, "no dongle", "no dongle", "fixture fault", True),
    (4, "no target", "no target", "unit defect", True),
    (5, "import refused", "import refused", "refused", False),
    (6, "erase failed", "erase failed", "unit defect", True),
    (7, "programming failed", "programming failed", "unit defect", True),
    (8, "checksum word failed", "checksum word failed", "unit defect", True),
    (9, "target command failed", "target command failed", "unit defect", True),
    (10, "wrong target", "wrong target", "refused", False),
    (11, "yield below", None, "refused", False),
    (130, "aborted", "aborted", "aborted", False),
)

# The result word of an exit code the table does not know, and history's word for any failure.
ANY_FAILURE = "failed"

# (cause, class)
CAUSES = (
    ("dongle lost", "fixture fault"),
    ("verify mismatch", "unit defect"),
    ("target silent", "unit defect"),
)

CHECKSUMS = ("calc", "dev", "file")

# The run record's fields with the kind of value each holds when not null, in the order of
# its JSON line.
RECORD_FIELDS = (
    ("time", "text"),
    ("tool", "text"),
    ("program", "text"),
    ("library", "text"),
    ("command", "text"),
    ("backend", "text"),
    ("hex_file", "text"),
    ("hex_sha256", "text"),
    ("imported_bytes", "integer"),
    ("pages", "integer"),
    ("highest_address", "integer"),
    ("checksum", "text"),
    ("nad", "integer"),
    ("variant", "text"),
    ("dongle", "text"),
    ("result", "text"),
    ("exit_code", "integer"),
    ("failed_step", "text"),
    ("message", "text"),
    ("run_id", "text"),
    ("station", "text"),
    ("dongle_serial", "text"),
    ("dongle_port", "text"),
    ("duration_s", "real"),
    ("attempt", "integer"),
    ("meta", "object"),
    ("input_format", "text"),
    ("target_supplier", "text"),
    ("target_function", "text"),
    ("target_variant", "text"),
    ("target_serial", "text"),
    ("unit", "text"),
    ("unit_run", "text"),
    ("batch", "text"),
    ("last_attempt", "boolean"),
    ("cause", "text"),
    ("image_sha256", "text"),
    ("recipe", "text"),
    ("recipe_sha256", "text"),
    ("patches", "object"),
)

# The record's fields a result event names beside the whole record.
RESULT_EVENT_FIELDS = (
    "result",
    "exit_code",
    "failed_step",
    "message",
    "dongle_serial",
    "dongle_port",
    "duration_s",
    "attempt",
)
