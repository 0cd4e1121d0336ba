/*
 * Keeps general and audio observers in two lists behind one mutex and passes volume changes to the
 * audio ones. The pointers are borrowed and are not deleted here.
 */
#include <vector>

#include "webrtc/MediaStreamInterface.h"

namespace webrtc {

void LocalAudioSource::RegisterObserver(ObserverInterface* observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(observer);
}

void LocalAudioSource::UnregisterObserver(ObserverInterface* observer) {
  std::lock_guard lock(mutex_);
  observers_.remove(observer);
}

void LocalAudioSource::SetVolume(double volume) {
  std::vector<AudioObserver*> observers;
  {
    // Copied under the lock and called outside it, so OnSetVolume can call back into this source
    // without deadlocking.
    std::lock_guard lock(mutex_);
    observers.assign(audioObservers_.begin(), audioObservers_.end());
  }
  for (AudioObserver* observer : observers) observer->OnSetVolume(volume);
}

void LocalAudioSource::RegisterAudioObserver(AudioObserver* observer) {
  std::lock_guard lock(mutex_);
  audioObservers_.push_back(observer);
}

void LocalAudioSource::UnregisterAudioObserver(AudioObserver* observer) {
  std::lock_guard lock(mutex_);
  audioObservers_.remove(observer);
}

}  // namespace webrtc
