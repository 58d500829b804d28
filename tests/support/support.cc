// Keeps the support library non-empty while it has no other sources.
namespace natjoin_test_support {
int unused = 0;
}
