// Link unit of the WebAssembly module: everything it exports comes from the host library.
