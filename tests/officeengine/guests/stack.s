	# The shadow stack pointer of clang's wasm32 code, read and set: what an
	# Emscripten build exports as stackSave and stackRestore.
	.globaltype __stack_pointer, i32
	.text
	.globl tv_stack_save
	.type tv_stack_save,@function
tv_stack_save:
	.functype tv_stack_save () -> (i32)
	global.get __stack_pointer
	end_function

	.globl tv_stack_restore
	.type tv_stack_restore,@function
tv_stack_restore:
	.functype tv_stack_restore (i32) -> ()
	local.get 0
	global.set __stack_pointer
	end_function
