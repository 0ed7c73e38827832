"""Every user-visible text of transactions and participants, in one place: the
tests compare against these, never against literals."""

# Opening a group.
NEEDS_STORE = "transaction() needs at least one store"
NOT_A_CONTAINER = "atomic() takes a Tavrix container, not {}"
SAME_TWICE = "atomic() cannot take the same container twice"

# The group's state machine.
COLLECTED = "this transaction has been collected"
ALREADY_FINISHED = "this transaction has already finished"
STAGE_NEEDS_OPEN = "stage() requires an open transaction"
COMMIT_NEEDS_STAGED = "commit() requires a staged transaction"
ROLLBACK_NEEDS_STAGED = "rollback() requires a staged transaction"
RESET_NEEDS_UNFINISHED = "reset() requires a transaction that has not finished"

# Participants.
VIEW_COLLECTED = "this view's transaction has been collected"
NO_LONGER_ACTIVE = "this transaction is no longer active"
NOT_PERMITTED = "operation not permitted in this transaction state"
SET_HAS_NO_VALUES = "this participant is a set, which has no values to read"
SET_ASSIGN = "this participant is a set; use add() rather than assigning a value"
MAP_ADD = "this participant is a map; assign a value rather than calling add()"
UNORDERED_SLICE = "this participant has no ordering, so it cannot be sliced"
SLICE_ASSIGN = "a slice of this participant cannot be assigned to"
SLICE_STEP = "a step has no meaning over a range of keys"
UNORDERED_SCAN = "this participant has no ordering, so it cannot be scanned"
GET_ARITY = "get() takes one or two arguments"
UPDATE_NOT_PAIRS = "update() needs a mapping or an iterable of pairs"
UPDATE_PAIR_LENGTH = "update() needs pairs, got a sequence of length {}"
SCAN_POSITIONAL = "{}() takes at most two positional arguments"
LIMIT_NEGATIVE = "limit cannot be negative"

# Conflicts, as the status mapping raises them.
CONFLICT_READ = "a key this transaction read was published over"
CONFLICT_WRITE = "a key this transaction wrote was published over"
CONFLICT_PHANTOM = "a window this transaction read gained or lost a member"

# Docstrings that tests check verbatim.
TRANSACTION_DOC_OPENING = "A transaction of containers staged together and then published in turn."
TRANSACTION_DOC = (
    TRANSACTION_DOC_OPENING + "\n\nEither every store is published or none is: a body that raises resets each\n"
    "participant, and a stage that one refuses unwinds the rest. Publication itself\nwalks the containers in turn "
    "rather than moving them at one instant, so a thread\nreading two of them while a commit runs may find one a "
    "step ahead - take a\ntransaction of your own if the pair must agree. No transaction ever reads\nanother's "
    "uncommitted writes. What more is promised depends on the store: its\nisolation property reports the level, "
    "and below 'snapshot' a value already\nread may change underneath, so a read-modify-write needs watch() to be "
    "safe.\n\nDurability is memory-only: this is not a database and nothing survives the\nprocess.\n\nUsed as a "
    "context manager, the block is exactly begin(), the body, stage(),\ncommit(); an exception discards everything "
    "instead.\n")
COMMIT_DOC_REFUSAL = ("A refusal publishes none of them and leaves every container staged, so the\ngroup stays "
                      "staged rather than finished and can still be unwound.")
