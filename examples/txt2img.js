// Generates an image from a model file and writes it as a PNG.
// The Node binding is not built yet: this example only reports that.
'use strict';
console.log('denoro: the JavaScript module is not built yet; txt2img is not available in this version.');
