// The application page's entry module.
import { startApplication } from './app.js';
import { routeOrStart } from './entry.js';

routeOrStart(window.location, () => startApplication(document, window));
