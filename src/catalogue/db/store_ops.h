// Macros that turn the operation list of store_ops.def into declarations,
// definitions and calls. A parameter sequence (T1, a)(T2, b) becomes
// ", T1 a, T2 b" (TAVMO_STORE_PARAMS), ", a, b" (TAVMO_STORE_ARGS) or
// ", T1, T2" (TAVMO_STORE_TYPES); an empty sequence becomes nothing.
#pragma once

// Pastes _END onto the last token of the expanded sequence walk.
#define TAVMO_STORE_END(...) TAVMO_STORE_END_(__VA_ARGS__)
#define TAVMO_STORE_END_(...) __VA_ARGS__##_END

#define TAVMO_STORE_PARAMS(seq) TAVMO_STORE_END(TAVMO_STORE_PARAMS_A seq)
#define TAVMO_STORE_PARAMS_A(t, n) , t n TAVMO_STORE_PARAMS_B
#define TAVMO_STORE_PARAMS_B(t, n) , t n TAVMO_STORE_PARAMS_A
#define TAVMO_STORE_PARAMS_A_END
#define TAVMO_STORE_PARAMS_B_END

#define TAVMO_STORE_ARGS(seq) TAVMO_STORE_END(TAVMO_STORE_ARGS_A seq)
#define TAVMO_STORE_ARGS_A(t, n) , n TAVMO_STORE_ARGS_B
#define TAVMO_STORE_ARGS_B(t, n) , n TAVMO_STORE_ARGS_A
#define TAVMO_STORE_ARGS_A_END
#define TAVMO_STORE_ARGS_B_END

#define TAVMO_STORE_TYPES(seq) TAVMO_STORE_END(TAVMO_STORE_TYPES_A seq)
#define TAVMO_STORE_TYPES_A(t, n) , t TAVMO_STORE_TYPES_B
#define TAVMO_STORE_TYPES_B(t, n) , t TAVMO_STORE_TYPES_A
#define TAVMO_STORE_TYPES_A_END
#define TAVMO_STORE_TYPES_B_END

// Area markers for consumers that only need the operations.
#define TAVMO_STORE_NO_AREA(area)

// The parameter types without the leading comma: "T1, T2".
#define TAVMO_STORE_TYPE_LIST(seq) TAVMO_STORE_DROP_FIRST_(void TAVMO_STORE_TYPES(seq))
#define TAVMO_STORE_DROP_FIRST_(...) TAVMO_STORE_DROP_FIRST__(__VA_ARGS__)
#define TAVMO_STORE_DROP_FIRST__(first, ...) __VA_ARGS__

// TAVMO_STORE_EACH(seq) expands TAVMO_STORE_EACH_ITEM(T, name), which the
// includer defines, once per parameter, in order.
#define TAVMO_STORE_EACH(seq) TAVMO_STORE_END(TAVMO_STORE_EACH_A seq)
#define TAVMO_STORE_EACH_A(t, n) TAVMO_STORE_EACH_ITEM(t, n) TAVMO_STORE_EACH_B
#define TAVMO_STORE_EACH_B(t, n) TAVMO_STORE_EACH_ITEM(t, n) TAVMO_STORE_EACH_A
#define TAVMO_STORE_EACH_A_END
#define TAVMO_STORE_EACH_B_END
