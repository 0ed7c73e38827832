"""Every user-visible text of the containers, conversions and status mapping,
in one place: the tests compare against these, never against literals."""

# Construction (first placeholder: the qualified type name).
NO_POSITIONAL = "{}() takes no positional arguments"
UNEXPECTED_KEYWORD = "{}() got an unexpected keyword argument '{}'"
KEY_REQUIRED = "a key type is required, as key=int, 'uint', str or bytes"
KEY_TYPE_NOT_VALID = "{} is not a valid key type; store it as a value instead"
UNKNOWN_KEY_TYPE = "unknown key type '{}'; expected 'int', 'uint', 'str' or 'bytes'"
KEY_SPEC_TYPE = "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'"
UNKNOWN_VALUE_MODE = "unknown value mode; expected 'scalar' or 'object'"
VALUE_SPEC_TYPE = "value must be 'scalar', 'object', or the object type"
ISOLATION_VALUE = ("isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or "
                   "'strict_serializable', not {!r}; a weaker level such as 'read_committed' is "
                   "delivered by sharding rather than requested")
ISOLATION_TYPE = ("isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or "
                  "'strict_serializable'")
SHARING_VALUE = "sharing must be 'locked' or 'partitioned', not {!r}"
SHARING_TYPE = "sharing must be 'locked' or 'partitioned'"

# Keys and values.
KEY_ONLY_VALUE = "{0} is not a valid key; this store takes {1} keys, and {0} may only be a value"
KEY_WRONG_TYPE = "{} is not a valid key; this store takes {} keys"
KEY_SIGNED_RANGE = "key does not fit a signed 64-bit integer"
KEY_UNSIGNED_RANGE = "key does not fit an unsigned 64-bit integer"
VALUE_RANGE = "integers outside the 64-bit range are not supported"
VALUE_UNSUPPORTED = "unsupported value type: {}; build the store with value='object' to store it"

# Map and set operations.
ARITY = "{}() takes one or two arguments"
MAP_UPDATE_NOT_ITERABLE = "update() needs a mapping or an iterable of pairs"
MAP_UPDATE_NOT_PAIR = "update() needs pairs, got a sequence of length {}"
SET_UPDATE_NOT_ITERABLE = "update() needs an iterable of members"
SLICE_STEP = "a step has no meaning over a range of keys"
SLICE_UNORDERED = "{} has no ordering, so it cannot be sliced"
SLICE_ASSIGN = "a slice of this store cannot be assigned to"
UNORDERED_REPR = "{}(key='{}', {} entries)"

# The status mapping.
STATE = "operation not permitted in this transaction state"
CONFLICT_PHANTOM = "a window this transaction read gained or lost a member"
CONFLICT_READ = "a key this transaction read was published over"
CONFLICT_WRITE = "a key this transaction wrote was published over"
CONFLICT_WATCH = "a watched key changed since this transaction began"
WOULD_BLOCK = "the operation gave up rather than block"
CAPACITY = "the table's probe sequence is full and it could not grow"
INVALID_ARGUMENT = "invalid argument"
STATUS_OTHER = "operation failed with status {}"

# Docstrings that tests check verbatim.
TRANSACTION_METHOD_DOC = "Open a transaction over this store alone."
