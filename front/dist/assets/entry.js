// The bare "/" belongs to the landing page; every other path starts the application.
export function routeOrStart(location, start) {
  if (location.pathname === '/') {
    location.replace('/home.html');
    return false;
  }
  start();
  return true;
}
